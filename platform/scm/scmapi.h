/*
 * Declares the C interface shared by three kinds of caller. A managing program opens the manager,
 * then a service through that handle, and queries, starts or controls it. A service program passes
 * its table to StartServiceCtrlDispatcherW, and its main function then registers a control handler
 * and reports states through the handle it gets back. Event logging stands apart and needs only a
 * source handle. The functions have C linkage so that their plain names can be looked up at run
 * time, and the Pfn types are derived from the declarations, so a changed signature reaches the
 * binding code when it is compiled.
 */
#pragma once
// The operations of the stand-in service manager and event log (liborvscm.so), under the names, meanings
// and result codes of the Windows service-control and event-log functions that the service host binds by
// name at run time. Strings are UTF-16 (char16_t), numbers 32-bit; a failing call returns 0 (or a null
// handle) and leaves its error code for ScmGetLastError, and a close POSIX value in errno.
// Where it differs from Windows: see scmregistry.h.

#include <cstdint>

using ScmDword = uint32_t;
using ScmWord = uint16_t;
using ScmBool = int;

// Left incomplete here, so callers can only hold and pass the pointer. Each handle kind has its
// own struct, which lets the compiler reject a status handle where a service handle is expected.
struct ScmHandleData;
using ScmHandle = ScmHandleData*; // a manager or service handle
struct ScmStatusHandleData;
using ScmStatusHandle = ScmStatusHandleData*; // a running service's status handle
struct ScmEventSourceData;
using ScmEventSource = ScmEventSourceData*;

// The service status block: seven 32-bit fields in this order.
struct ScmServiceStatus {
    // The dispatcher answers a control with one error word followed by seven words copied from
    // this field onwards, 8 * 4 = 32 bytes. Moving, widening or inserting a field therefore
    // changes that message as well as the struct.
    ScmDword serviceType = 0;
    ScmDword currentState = 0;
    // A mask of SERVICE_ACCEPT_ bits, not of control codes. The dispatcher tests it before calling
    // the handler, so a service that leaves it 0 is never handed a stop, pause, continue or
    // shutdown.
    ScmDword controlsAccepted = 0;
    ScmDword win32ExitCode = 0;
    ScmDword serviceSpecificExitCode = 0;
    ScmDword checkPoint = 0;
    ScmDword waitHint = 0;
};

// The status block followed by the process id and flags (EnumServicesStatusExW).
struct ScmServiceStatusProcess {
    ScmServiceStatus status;
    ScmDword processId = 0;
    ScmDword serviceFlags = 0;
};

struct ScmEnumServiceStatusProcess {
    // The strings are plain pointers here and in the structs below, so destroying or copying a
    // struct neither frees nor duplicates the text.
    char16_t* serviceName = nullptr;
    char16_t* displayName = nullptr;
    ScmServiceStatusProcess serviceStatusProcess;
};

struct ScmServiceConfig {
    ScmDword serviceType = 0;
    ScmDword startType = 0;
    ScmDword errorControl = 0;
    char16_t* binaryPathName = nullptr;
    char16_t* loadOrderGroup = nullptr;
    ScmDword tagId = 0;
    char16_t* dependencies = nullptr;
    char16_t* serviceStartName = nullptr;
    char16_t* displayName = nullptr;
};

struct ScmServiceDescription {
    char16_t* description = nullptr;
};

using ScmServiceMainFunction = void (*)(ScmDword argc, char16_t** argv);
using ScmHandlerFunction = void (*)(ScmDword control);

// One row of the dispatcher's table. The search stops at the first exact, case-sensitive name
// match, so the table must end with a row whose serviceName is null. Reaching that row, or
// matching one without a serviceProc, gives ERROR_SERVICE_NOT_IN_EXE.
struct ScmServiceTableEntry {
    char16_t* serviceName = nullptr;
    ScmServiceMainFunction serviceProc = nullptr;
};

// Service types, start types, error control.
constexpr ScmDword SERVICE_WIN32_OWN_PROCESS = 0x10;
// A modifier added to a service type rather than a type of its own: 0x10 | 0x100 = 0x110.
constexpr ScmDword SERVICE_INTERACTIVE_PROCESS = 0x100;
// A filter mask covering own-process (0x10) and shared-process (0x20) services, so test a type
// against it with & and not ==.
constexpr ScmDword SERVICE_WIN32 = 0x30;
constexpr ScmDword SERVICE_AUTO_START = 2;
constexpr ScmDword SERVICE_DEMAND_START = 3;
constexpr ScmDword SERVICE_ERROR_NORMAL = 1;

// Current states.
constexpr ScmDword SERVICE_STOPPED = 1;
constexpr ScmDword SERVICE_START_PENDING = 2;
constexpr ScmDword SERVICE_STOP_PENDING = 3;
// Controls other than interrogate reach the handler only in this state or in SERVICE_PAUSED;
// during a pending state they get ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
constexpr ScmDword SERVICE_RUNNING = 4;
constexpr ScmDword SERVICE_CONTINUE_PENDING = 5;
constexpr ScmDword SERVICE_PAUSE_PENDING = 6;
constexpr ScmDword SERVICE_PAUSED = 7;
// An enumeration filter, active (1) plus inactive (2), and not a current state, although it has
// the same value as SERVICE_STOP_PENDING.
constexpr ScmDword SERVICE_STATE_ALL = 3;

// Controls and the bits of controlsAccepted.
constexpr ScmDword SERVICE_CONTROL_STOP = 1;
constexpr ScmDword SERVICE_CONTROL_PAUSE = 2;
constexpr ScmDword SERVICE_CONTROL_CONTINUE = 3;
constexpr ScmDword SERVICE_CONTROL_INTERROGATE = 4;
constexpr ScmDword SERVICE_CONTROL_SHUTDOWN = 5;
// Accept bits and control codes are numbered separately. With controlsAccepted = 5 (stop |
// shutdown), controls 1 and 5 pass, while 2 and 3 are refused with ERROR_INVALID_SERVICE_CONTROL
// because both depend on bit 2. Interrogate and user-defined controls need no bit.
constexpr ScmDword SERVICE_ACCEPT_STOP = 1;
constexpr ScmDword SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr ScmDword SERVICE_ACCEPT_SHUTDOWN = 4;

// Access rights.
constexpr ScmDword SC_MANAGER_CONNECT = 0x1;
constexpr ScmDword SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr ScmDword SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr ScmDword SC_MANAGER_ALL_ACCESS = 0xF003F;
// Service rights reuse the low bits of the manager rights: 0x1 means connect on a manager handle
// but query configuration on a service handle, so the two sets must not be mixed.
constexpr ScmDword SERVICE_QUERY_CONFIG = 0x1;
constexpr ScmDword SERVICE_CHANGE_CONFIG = 0x2;
constexpr ScmDword SERVICE_QUERY_STATUS = 0x4;
constexpr ScmDword SERVICE_START = 0x10;
constexpr ScmDword SERVICE_STOP = 0x20;
constexpr ScmDword SERVICE_PAUSE_CONTINUE = 0x40;
constexpr ScmDword SERVICE_INTERROGATE = 0x80;
constexpr ScmDword SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr ScmDword SERVICE_DELETE = 0x10000;
// The standard rights 0xF0000, which include SERVICE_DELETE, plus the nine service-specific bits
// 0x1FF.
constexpr ScmDword SERVICE_ALL_ACCESS = 0xF01FF;

constexpr ScmDword SERVICE_CONFIG_DESCRIPTION = 1;
constexpr ScmDword SC_ENUM_PROCESS_INFO = 0;

// Event types.
constexpr ScmWord EVENTLOG_SUCCESS = 0;
constexpr ScmWord EVENTLOG_ERROR_TYPE = 1;
constexpr ScmWord EVENTLOG_WARNING_TYPE = 2;
constexpr ScmWord EVENTLOG_INFORMATION_TYPE = 4;

// Error codes.
constexpr ScmDword ERROR_FILE_NOT_FOUND = 2;
constexpr ScmDword ERROR_ACCESS_DENIED = 5;
constexpr ScmDword ERROR_INVALID_HANDLE = 6;
constexpr ScmDword ERROR_INVALID_PARAMETER = 87;
constexpr ScmDword ERROR_INSUFFICIENT_BUFFER = 122;
constexpr ScmDword ERROR_INVALID_NAME = 123;
constexpr ScmDword ERROR_MORE_DATA = 234;
constexpr ScmDword ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr ScmDword ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr ScmDword ERROR_SERVICE_NO_THREAD = 1054;
constexpr ScmDword ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr ScmDword ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr ScmDword ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr ScmDword ERROR_SERVICE_NOT_ACTIVE = 1062;
// The dispatcher's answer when the process was not started by the manager, when the start token or
// process id does not match, when it is already connected, and when its socket cannot be set up.
constexpr ScmDword ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr ScmDword ERROR_PROCESS_ABORTED = 1067;
constexpr ScmDword ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr ScmDword ERROR_SERVICE_EXISTS = 1073;
constexpr ScmDword ERROR_SERVICE_NOT_IN_EXE = 1083;

#define ORVSCM_EXPORT __attribute__((visibility("default")))

extern "C" {
ORVSCM_EXPORT ScmHandle OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName,
                                       ScmDword desiredAccess);
ORVSCM_EXPORT ScmHandle OpenServiceW(ScmHandle manager, const char16_t* serviceName, ScmDword desiredAccess);
ORVSCM_EXPORT ScmBool CloseServiceHandle(ScmHandle handle);
ORVSCM_EXPORT ScmHandle CreateServiceW(ScmHandle manager, const char16_t* serviceName,
                                       const char16_t* displayName, ScmDword desiredAccess,
                                       ScmDword serviceType, ScmDword startType, ScmDword errorControl,
                                       const char16_t* binaryPathName, const char16_t* loadOrderGroup,
                                       ScmDword* tagId, const char16_t* dependencies,
                                       const char16_t* serviceStartName, const char16_t* password);
ORVSCM_EXPORT ScmBool ChangeServiceConfig2W(ScmHandle service, ScmDword infoLevel, void* info);
ORVSCM_EXPORT ScmBool DeleteService(ScmHandle service);
ORVSCM_EXPORT ScmBool QueryServiceStatus(ScmHandle service, ScmServiceStatus* status);
ORVSCM_EXPORT ScmBool QueryServiceConfigW(ScmHandle service, ScmServiceConfig* config, ScmDword bufferSize,
                                          ScmDword* bytesNeeded);
ORVSCM_EXPORT ScmBool QueryServiceConfig2W(ScmHandle service, ScmDword infoLevel, unsigned char* buffer,
                                           ScmDword bufferSize, ScmDword* bytesNeeded);
ORVSCM_EXPORT ScmBool EnumServicesStatusExW(ScmHandle manager, ScmDword infoLevel, ScmDword serviceType,
                                            ScmDword serviceState, unsigned char* buffer, ScmDword bufferSize,
                                            ScmDword* bytesNeeded, ScmDword* servicesReturned,
                                            ScmDword* resumeHandle, const char16_t* groupName);
ORVSCM_EXPORT ScmBool StartServiceW(ScmHandle service, ScmDword argc, const char16_t** argv);
ORVSCM_EXPORT ScmBool ControlService(ScmHandle service, ScmDword control, ScmServiceStatus* status);

// Blocks the calling thread until the service reports SERVICE_STOPPED, and meanwhile runs the
// control handler on that same thread. A handler that takes long therefore delays the controls
// behind it.
ORVSCM_EXPORT ScmBool StartServiceCtrlDispatcherW(const ScmServiceTableEntry* table);
// Works only once the dispatcher is running and for the name it was started with. Registering
// again replaces the handler and returns the same handle.
ORVSCM_EXPORT ScmStatusHandle RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                          ScmHandlerFunction handler);
// May be called from inside the handler, since the dispatcher holds no lock while the handler
// runs. The new status takes effect in memory even if saving it fails and 0 is returned.
ORVSCM_EXPORT ScmBool SetServiceStatus(ScmStatusHandle handle, ScmServiceStatus* status);

ORVSCM_EXPORT ScmEventSource RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName);
ORVSCM_EXPORT ScmBool ReportEventW(ScmEventSource source, ScmWord type, ScmWord category, ScmDword eventId,
                                   void* userSid, ScmWord numStrings, ScmDword dataSize,
                                   const char16_t** strings, void* data);
ORVSCM_EXPORT ScmBool DeregisterEventSource(ScmEventSource source);

// The calling thread's last error code (GetLastError) and the system's text for a code (FormatMessage),
// valid until the thread's next call of ScmErrorText.
ORVSCM_EXPORT ScmDword ScmGetLastError();
ORVSCM_EXPORT const char16_t* ScmErrorText(ScmDword code);
}

// Function types under which the host binds the operations by name.
using PfnOpenSCManagerW = decltype(&OpenSCManagerW);
using PfnOpenServiceW = decltype(&OpenServiceW);
using PfnCloseServiceHandle = decltype(&CloseServiceHandle);
using PfnCreateServiceW = decltype(&CreateServiceW);
using PfnChangeServiceConfig2W = decltype(&ChangeServiceConfig2W);
using PfnDeleteService = decltype(&DeleteService);
using PfnQueryServiceStatus = decltype(&QueryServiceStatus);
using PfnQueryServiceConfigW = decltype(&QueryServiceConfigW);
using PfnQueryServiceConfig2W = decltype(&QueryServiceConfig2W);
using PfnEnumServicesStatusExW = decltype(&EnumServicesStatusExW);
using PfnStartServiceW = decltype(&StartServiceW);
using PfnControlService = decltype(&ControlService);
using PfnStartServiceCtrlDispatcherW = decltype(&StartServiceCtrlDispatcherW);
using PfnRegisterServiceCtrlHandlerW = decltype(&RegisterServiceCtrlHandlerW);
using PfnSetServiceStatus = decltype(&SetServiceStatus);
using PfnRegisterEventSourceW = decltype(&RegisterEventSourceW);
using PfnReportEventW = decltype(&ReportEventW);
using PfnDeregisterEventSource = decltype(&DeregisterEventSource);
using PfnScmGetLastError = decltype(&ScmGetLastError);
using PfnScmErrorText = decltype(&ScmErrorText);
