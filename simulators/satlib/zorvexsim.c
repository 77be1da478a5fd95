/* Simulated SAT-CF-e device: a shared library exporting the maker library's
 * five functions with the C calling convention. Its state lives in the folder
 * named by ORVANE_SATSIM_DIR and is read again at every call, because the
 * service unloads the library after each command (README.md beside this file).
 * Each export owns its answer buffer until its next call or the unload. */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Keeps the exports visible even when the library is built with hidden symbols by default. */
#define SIM_EXPORT __attribute__((visibility("default")))

/* The values index both `operations` and `answerBuffers`: the table's rows must follow this order,
   and OP_COUNT must stay last to give the array size. */
enum { OP_STATUS, OP_BLOCK, OP_LOG, OP_UPDATE, OP_NETWORK, OP_COUNT };

struct operation {
    const char* name;
    /* The rejection of an activation code is this number plus 1, as in 14000 and 14001. */
    int successCode;
    const char* successMessage;
};

static const struct operation operations[OP_COUNT] = {
    {"ConsultarStatusOperacional", 10000, "Resposta com Sucesso."},
    {"BloquearSAT", 16000, "Equipamento SAT será bloqueado."},
    {"ExtrairLogs", 15000, "Transferência completa"},
    {"AtualizarSoftwareSAT", 14000, "Software atualizado com sucesso"},
    {"ConfigurarInterfaceDeRede", 12000, "Rede Configurada"},
};

/* The last answer of each export; freed when the next call replaces it and when the library is unloaded. */
static char* answerBuffers[OP_COUNT];

/* Runs at the unload. Pointers handed out earlier are invalid from then on, so a caller has to
   copy an answer before it closes the library. */
__attribute__((destructor)) static void releaseAnswers(void)
{
    for (int i = 0; i < OP_COUNT; ++i) {
        free(answerBuffers[i]);
        answerBuffers[i] = NULL;
    }
}

/* ---- growing text ---- */

struct text {
    /* NULL until the first append, even one of no bytes; from then on NUL-terminated. */
    char* data;
    /* Does not count the closing NUL, but does count NUL bytes within the content. */
    size_t size;
    size_t capacity;
};

/* Capacity starts at 256 and doubles until the content and its NUL fit: 300 bytes need 301, so 512
   are allocated. `bytes` must not point into the text's own buffer, which realloc may move.
   Running out of memory ends the process. */
static void textAppendBytes(struct text* t, const char* bytes, size_t n)
{
    if (t->size + n + 1 > t->capacity) {
        size_t capacity = t->capacity ? t->capacity : 256;
        while (t->size + n + 1 > capacity)
            capacity *= 2;
        char* grown = realloc(t->data, capacity);
        if (!grown)
            abort();
        t->data = grown;
        t->capacity = capacity;
    }
    memcpy(t->data + t->size, bytes, n);
    t->size += n;
    t->data[t->size] = '\0';
}

static void textAppend(struct text* t, const char* s)
{
    textAppendBytes(t, s, strlen(s));
}

static void textPrintf(struct text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Formats on the stack first. vsnprintf reports the full length even when it had to cut the text,
   so 511 bytes still fit and 512 go to a heap buffer of the exact size. A formatting error appends
   nothing. */
static void textPrintf(struct text* t, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small) {
        textAppendBytes(t, small, (size_t)n);
        return;
    }
    char* big = malloc((size_t)n + 1);
    if (!big)
        abort();
    /* The first pass has used up the argument list, so it must be started again. */
    va_start(args, format);
    vsnprintf(big, (size_t)n + 1, format, args);
    va_end(args);
    textAppendBytes(t, big, (size_t)n);
    free(big);
}

/* Hands the buffer to the caller, who frees it, and leaves the text empty and ready for reuse. The
   result is never NULL: a text without appends becomes an empty string. */
static char* textTake(struct text* t)
{
    if (!t->data)
        textAppend(t, "");
    char* data = t->data;
    t->data = NULL;
    t->size = t->capacity = 0;
    return data;
}

/* ---- state folder ---- */

static const char* stateFolder(void)
{
    /* Unset and empty count alike. Without a folder there is no script, no journal and no expected
       activation code, and the built-in answers are used. */
    const char* folder = getenv("ORVANE_SATSIM_DIR");
    return folder && *folder ? folder : NULL;
}

/* The caller frees the result, which is NULL when there is no state folder. */
static char* statePath(const char* name)
{
    const char* folder = stateFolder();
    if (!folder)
        return NULL;
    struct text path = {0};
    textPrintf(&path, "%s/%s", folder, name);
    return textTake(&path);
}

/* The whole file, NUL-terminated (its length in *size), or NULL when it cannot be read. */
static char* readStateFile(const char* name, size_t* size)
{
    char* path = statePath(name);
    if (!path)
        return NULL;
    FILE* file = fopen(path, "rb");
    free(path);
    if (!file)
        return NULL;
    struct text content = {0};
    char chunk[4096];
    size_t n;
    /* An empty file appends nothing and still returns an empty string, which callers can tell from
       the NULL of a missing one. */
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        textAppendBytes(&content, chunk, n);
    fclose(file);
    if (size)
        *size = content.size;
    return textTake(&content);
}

/* The first line of a state file, without its line end; NULL when the file is missing. */
static char* readStateLine(const char* name)
{
    /* An empty file gives an empty line, not NULL. For "activation" the difference matters: an
       empty file accepts just the empty code, a missing one accepts any. */
    char* content = readStateFile(name, NULL);
    if (content)
        content[strcspn(content, "\r\n")] = '\0';
    return content;
}

/* ---- one-shot script ---- */

struct overrides {
    int isNull;
    int isEmpty;
    long delayMs;
    char* hold;   /* the call waits until a file of this name is in the state folder */
    int fields;   /* -1: keep all */
    char* code;   /* replaces field 1 */
    char* answer; /* replaces the whole answer */
};

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* A script text with its escapes resolved: \\, \r, \n, \t and \xHH (any byte; \x00 ends the
 * answer where it stands, as it would end the library's zero-terminated text). Any other
 * backslash is kept as it is. */
static char* unescape(const char* source)
{
    struct text out = {0};
    textAppend(&out, "");
    for (const char* c = source; *c; ++c) {
        char byte = *c;
        /* A backslash that ends the text has nothing after it and is copied as it is. */
        if (*c == '\\' && c[1]) {
            int high, low;
            switch (c[1]) {
            case '\\':
                byte = '\\';
                ++c;
                break;
            case 'r':
                byte = '\r';
                ++c;
                break;
            case 'n':
                byte = '\n';
                ++c;
                break;
            case 't':
                byte = '\t';
                ++c;
                break;
            case 'x':
                high = hexDigit(c[2]);
                /* The second digit is read only when the first is valid, so a text that ends right
                   after the "x" is not read beyond its NUL. */
                low = high < 0 ? -1 : hexDigit(c[3]);
                if (low >= 0) {
                    byte = (char)(high * 16 + low);
                    /* Moves to the second digit, and the loop's own step goes past it. For \x41
                       the digits 4 and 1 give 65, the letter A. */
                    c += 3;
                }
                break;
            default:
                break;
            }
        }
        textAppendBytes(&out, &byte, 1);
    }
    return textTake(&out);
}

/* Goes through words separated by blanks, such as "delay=200 code=15001 fields=2", and passes over
   unknown ones. The texts stored in `o` are copies, because the script buffer is freed before
   respond() uses and frees them. */
static void parseActions(char* actions, struct overrides* o)
{
    char* cursor = actions;
    while (*cursor) {
        while (*cursor == ' ' || *cursor == '\t')
            ++cursor;
        if (!*cursor)
            break;
        /* Takes everything up to the end of the line, blanks included, so it has to be the last
           action. */
        if (strncmp(cursor, "answer=", 7) == 0) {
            o->answer = unescape(cursor + 7);
            return;
        }
        /* The word is ended in place for the comparisons and the character put back afterwards. At
           the end of the line that character is the NUL itself, which stops the loop. */
        char* end = cursor + strcspn(cursor, " \t");
        char saved = *end;
        *end = '\0';
        if (strcmp(cursor, "null") == 0)
            o->isNull = 1;
        else if (strcmp(cursor, "empty") == 0)
            o->isEmpty = 1;
        else if (strncmp(cursor, "delay=", 6) == 0)
            o->delayMs = strtol(cursor + 6, NULL, 10);
        else if (strncmp(cursor, "hold=", 5) == 0) {
            /* When a line repeats the action, the later name replaces the earlier one. */
            free(o->hold);
            o->hold = strdup(cursor + 5);
        } else if (strncmp(cursor, "fields=", 7) == 0)
            o->fields = (int)strtol(cursor + 7, NULL, 10);
        else if (strncmp(cursor, "code=", 5) == 0) {
            free(o->code);
            o->code = strdup(cursor + 5);
        }
        *end = saved;
        cursor = end;
    }
}

/* Takes the first script line for this export (or for "*") out of the script and applies its actions. */
static void takeScriptLine(const char* operationName, struct overrides* o)
{
    char* script = readStateFile("script", NULL);
    if (!script)
        return;
    struct text rest = {0};
    int taken = 0;
    char* line = script;
    while (*line) {
        /* Measured before a trailing carriage return is cut off, so the step at the loop's end
           still lands on the next line. */
        size_t length = strcspn(line, "\n");
        int hasNewline = line[length] == '\n';
        line[length] = '\0';
        if (length > 0 && line[length - 1] == '\r')
            line[length - 1] = '\0';
        /* The first word must match in full, not just as a prefix. Blank lines and lines that
           start with "#" match nothing and are carried over. */
        size_t nameLength = strcspn(line, " \t");
        int matches =
            line[0] != '#' &&
            ((nameLength == 1 && line[0] == '*') ||
             (nameLength == strlen(operationName) && strncmp(line, operationName, nameLength) == 0));
        if (!taken && matches) {
            taken = 1;
            parseActions(line + nameLength, o);
        } else {
            /* Unused lines keep their order. With "* null" above "ExtrairLogs empty", a first
               ExtrairLogs call takes the "*" line and the next call takes the other. */
            textAppend(&rest, line);
            textAppend(&rest, "\n");
        }
        line += length + (hasNewline ? 1 : 0);
    }
    free(script);
    if (taken) {
        char* path = statePath("script");
        char* temporary = statePath("script.tmp");
        /* Written beside the script and renamed over it, so a reader sees either the old or the
           new script whole. If the line taken was the last one, an empty script remains. */
        FILE* file = fopen(temporary, "wb");
        if (file) {
            if (rest.size)
                fwrite(rest.data, 1, rest.size, file);
            fclose(file);
            rename(temporary, path);
        }
        free(path);
        free(temporary);
    }
    free(rest.data);
}

/* Waits until the state folder holds a file `name` (the test's release), then takes it
 * away. A folder that goes away (the test ended) ends the wait as well. */
static void holdUntilReleased(const char* name)
{
    char* release = statePath(name);
    char* folder = release ? strdup(stateFolder()) : NULL;
    if (!release || !folder) {
        free(release);
        free(folder);
        return;
    }
    struct stat info;
    while (access(release, F_OK) != 0 && stat(folder, &info) == 0) {
        struct timespec pause = {0, 5 * 1000000L};
        /* A signal cuts the sleep short and leaves the remaining time in `pause`, which the loop
           then sleeps out. */
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    /* Removing the file lets the same name hold a later call. */
    unlink(release);
    free(release);
    free(folder);
}

/* ---- answer texts ---- */

static void formatTime(char* out, size_t size, time_t when, const char* format)
{
    /* Gives local time. `size` must leave room for the NUL: a stamp of 14 digits needs 15 bytes. */
    struct tm local;
    localtime_r(&when, &local);
    strftime(out, size, format, &local);
}

/* A 44-digit access key: state, year and month, CNPJ, model 59, serial, receipt number, code, check digit. */
static void accessKey(char out[45], time_t when, const char* serial, int receiptNumber)
{
    char yearMonth[8];
    formatTime(yearMonth, sizeof yearMonth, when, "%y%m");
    char digits[64];
    /* Yields 43 digits (2 + 4 + 14 + 2 + 9 + 6 + 6) as long as the serial has at least nine.
       Receipt 123 contributes 000123 and then 974037, which is 123 times 7919. */
    snprintf(digits, sizeof digits, "35%s%s59%.9s%06d%06d", yearMonth, "11222333000181", serial,
             receiptNumber % 1000000, (receiptNumber * 7919) % 1000000);
    /* Check digit: modulus 11 with weights 2 to 9 from the right. */
    int sum = 0, weight = 2;
    for (int i = 42; i >= 0; --i) {
        sum += (digits[i] - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    /* Remainders 0 and 1 give 11 and 10, which do not fit in one digit and become 0; a remainder
       of 4 gives 7. */
    int check = 11 - sum % 11;
    snprintf(out, 45, "%.43s%d", digits, check >= 10 ? 0 : check);
}

/* The search resumes behind each hit, so inserted text is not searched again. The pattern must not
   be empty, or the cursor would never advance. The caller frees the result. */
static char* replaceAll(const char* source, const char* pattern, const char* replacement)
{
    struct text out = {0};
    size_t patternLength = strlen(pattern);
    const char* cursor = source;
    const char* hit;
    while ((hit = strstr(cursor, pattern)) != NULL) {
        textAppendBytes(&out, cursor, (size_t)(hit - cursor));
        textAppend(&out, replacement);
        cursor = hit + patternLength;
    }
    textAppend(&out, cursor);
    return textTake(&out);
}

/* Each placeholder may occur any number of times: "{session}|{now}|{session}" with session 42
   starts and ends with 42. The caller frees the result and still owns the template. */
static char* fillPlaceholders(const char* template, int session)
{
    char sessionText[16], now[16];
    snprintf(sessionText, sizeof sessionText, "%d", session);
    formatTime(now, sizeof now, time(NULL), "%Y%m%d%H%M%S");
    char* withSession = replaceAll(template, "{session}", sessionText);
    char* filled = replaceAll(withSession, "{now}", now);
    free(withSession);
    return filled;
}

/* A "status" file decides the whole answer, and "pending" is then not read. Otherwise the answer
   is built from fixed device data, the current time and the pending count. */
static char* statusAnswer(int session)
{
    char* template = readStateLine("status");
    if (template) {
        char* answer = fillPlaceholders(template, session);
        free(template);
        return answer;
    }
    const char* serial = "900004019";
    const int lastReceipt = 123;
    int pending = 0;
    char* pendingText = readStateLine("pending");
    if (pendingText) {
        pending = atoi(pendingText);
        free(pendingText);
    }
    /* Held between 0 and 123, so the first pending receipt worked out below never has a number
       under 1. */
    if (pending < 0)
        pending = 0;
    if (pending > lastReceipt)
        pending = lastReceipt;

    const time_t now = time(NULL);
    char current[16], lastReceiptTime[16], lastSefazContact[16], certificateIssued[16],
        certificateExpires[16];
    formatTime(current, sizeof current, now, "%Y%m%d%H%M%S");
    formatTime(lastReceiptTime, sizeof lastReceiptTime, now - 600, "%Y%m%d%H%M%S");
    formatTime(lastSefazContact, sizeof lastSefazContact, now - 60, "%Y%m%d%H%M%S");
    formatTime(certificateIssued, sizeof certificateIssued, now - 365L * 86400, "%Y%m%d");
    formatTime(certificateExpires, sizeof certificateExpires, now + 4 * 365L * 86400, "%Y%m%d");
    char lastKey[45], firstPending[45] = "", lastPending[45] = "";
    accessKey(lastKey, now, serial, lastReceipt);
    /* The pending receipts are the newest ones: 3 pending means 121 to 123. With none, both keys
       are empty, but their separators remain and later fields keep their positions. */
    if (pending > 0) {
        accessKey(firstPending, now, serial, lastReceipt - pending + 1);
        accessKey(lastPending, now, serial, lastReceipt);
    }

    struct text answer = {0};
    textPrintf(&answer,
               "%d|%d|%s|0000||%s|DHCP|192.168.0.45|00:1B:2C:3D:4E:5F|255.255.255.0|192.168.0.1|"
               "192.168.0.1|8.8.8.8|CONECTADO|ALTO|4 GB|112 MB|%s|01.05.02|00.08|%s|%s|%s|%s|%s|%s|%s|0",
               session, operations[OP_STATUS].successCode, operations[OP_STATUS].successMessage, serial,
               current, lastKey, firstPending, lastPending, lastReceiptTime, lastSefazContact,
               certificateIssued, certificateExpires);
    return textTake(&answer);
}

static char* base64(const unsigned char* bytes, size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct text out = {0};
    textAppend(&out, "");
    for (size_t i = 0; i < size; i += 3) {
        /* Three bytes become four characters of six bits each, and bytes missing at the end show
           as "=". The single byte 65 gives the indexes 16 and 16, hence "QQ==". */
        unsigned value = (unsigned)bytes[i] << 16;
        if (i + 1 < size)
            value |= (unsigned)bytes[i + 1] << 8;
        if (i + 2 < size)
            value |= bytes[i + 2];
        char quad[4] = {alphabet[(value >> 18) & 63], alphabet[(value >> 12) & 63],
                        i + 1 < size ? alphabet[(value >> 6) & 63] : '=',
                        i + 2 < size ? alphabet[value & 63] : '='};
        textAppendBytes(&out, quad, 4);
    }
    return textTake(&out);
}

static char* logAnswer(int session)
{
    size_t size = 0;
    char* log = readStateFile("log", &size);
    /* The two stock lines stand in for a missing file; an empty file gives an empty log field
       instead. */
    if (!log) {
        struct text fallback = {0};
        char started[16], contact[16];
        formatTime(started, sizeof started, time(NULL) - 3600, "%Y%m%d%H%M%S");
        formatTime(contact, sizeof contact, time(NULL) - 60, "%Y%m%d%H%M%S");
        textPrintf(&fallback,
                   "%s|SAT|INFO|Equipamento SAT em operacao\n%s|SAT|INFO|Comunicacao com a SEFAZ\n", started,
                   contact);
        /* Has to be read before textTake(), which resets it to 0. */
        size = fallback.size;
        log = textTake(&fallback);
    }
    char* encoded = base64((const unsigned char*)log, size);
    free(log);
    struct text answer = {0};
    textPrintf(&answer, "%d|%d|%s|0000||%s", session, operations[OP_LOG].successCode,
               operations[OP_LOG].successMessage, encoded);
    free(encoded);
    return textTake(&answer);
}

/* Field `index` of a "|"-separated answer replaced by `value`; missing fields are added empty. */
static char* replaceField(const char* answer, int index, const char* value)
{
    struct text out = {0};
    textAppend(&out, "");
    const char* cursor = answer;
    int more = 1;
    /* Goes on past the last field until `index` is reached. Field 1 of "7|10000|ok" set to "10001"
       gives "7|10001|ok", while field 3 of "7" set to "x" gives "7|||x". */
    for (int field = 0; more || field <= index; ++field) {
        size_t length = more ? strcspn(cursor, "|") : 0;
        if (field > 0)
            textAppend(&out, "|");
        if (field == index)
            textAppend(&out, value);
        else
            textAppendBytes(&out, cursor, length);
        if (more && cursor[length] == '|')
            cursor += length + 1;
        else
            more = 0;
    }
    return textTake(&out);
}

/* The first `count` fields of a "|"-separated answer. */
static void keepFields(char* answer, int count)
{
    char* cursor = answer;
    /* Moves to the start of the last field to keep, and the text is then cut at the separator
       behind it: two fields of "7|10000|ok" leave "7|10000". An answer with fewer fields stays as
       it is, and a count of 0 empties it. */
    for (int field = 1; field < count; ++field) {
        cursor = strchr(cursor, '|');
        if (!cursor)
            return;
        ++cursor;
    }
    if (count <= 0) {
        answer[0] = '\0';
        return;
    }
    char* end = strchr(cursor, '|');
    if (end)
        *end = '\0';
}

/* ---- journal ---- */

static void journal(const char* operationName, int session, const char* answer, const char* configuration)
{
    /* Adds one line per call: name, session, answer code and configuration, separated by tabs. The
       configuration is escaped, so its own tabs and line breaks cannot split the line. */
    char* path = statePath("journal");
    if (!path)
        return;
    FILE* file = fopen(path, "ab");
    free(path);
    if (!file)
        return;
    struct text code = {0};
    if (!answer) {
        textAppend(&code, "null");
    } else {
        const char* field = strchr(answer, '|');
        /* The code is whatever stands between the first two separators. An answer without a
           separator, such as an emptied one, leaves the column empty. */
        if (field)
            textAppendBytes(&code, field + 1, strcspn(field + 1, "|"));
        else
            textAppend(&code, "");
    }
    fprintf(file, "%s\t%d\t%s\t", operationName, session, code.data);
    for (const char* c = configuration ? configuration : ""; *c; ++c) {
        switch (*c) {
        case '\\':
            fputs("\\\\", file);
            break;
        case '\n':
            fputs("\\n", file);
            break;
        case '\r':
            fputs("\\r", file);
            break;
        case '\t':
            fputs("\\t", file);
            break;
        default:
            fputc(*c, file);
        }
    }
    fputc('\n', file);
    fclose(file);
    free(code.data);
}

/* ---- one call ---- */

static const char* respond(int op, int session, const char* activationCode, const char* configuration)
{
    /* The start values matter: `fields` is -1 because 0 is a valid order to keep nothing. */
    struct overrides o = {0, 0, 0, NULL, -1, NULL, NULL};
    /* Taken before any waiting. The other state files are read after the delay and the hold, so a
       test can change them while the call is held. */
    takeScriptLine(operations[op].name, &o);
    if (o.delayMs > 0) {
        struct timespec pause = {o.delayMs / 1000, (o.delayMs % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    if (o.hold) {
        holdUntilReleased(o.hold);
        free(o.hold);
    }

    char* answer;
    char* expected = readStateLine("activation");
    /* A missing activation code is compared as an empty one. Without an "activation" file the
       check is skipped. */
    if (expected && strcmp(expected, activationCode ? activationCode : "") != 0) {
        struct text rejection = {0};
        textPrintf(&rejection, "%d|%d|Código de ativação inválido|0000|", session,
                   operations[op].successCode + 1);
        answer = textTake(&rejection);
    } else if (op == OP_STATUS) {
        answer = statusAnswer(session);
    } else if (op == OP_LOG) {
        answer = logAnswer(session);
    } else {
        struct text plain = {0};
        textPrintf(&plain, "%d|%d|%s|0000|", session, operations[op].successCode,
                   operations[op].successMessage);
        answer = textTake(&plain);
    }
    free(expected);

    /* The overrides build on each other in this order. "code=15001 fields=2" turns a log answer
       for session 7 into "7|15001", and a scripted answer can be recoded and cut in the same way,
       even after a rejection. */
    if (o.answer) {
        free(answer);
        answer = fillPlaceholders(o.answer, session);
    }
    if (o.code) {
        char* recoded = replaceField(answer, 1, o.code);
        free(answer);
        answer = recoded;
    }
    if (o.fields >= 0)
        keepFields(answer, o.fields);
    if (o.isEmpty)
        answer[0] = '\0';
    free(o.code);
    free(o.answer);

    /* Records the answer as the caller will get it, after the overrides, and closes the file
       before the call returns. */
    journal(operations[op].name, session, o.isNull ? NULL : answer, configuration);
    /* Ends the life of this export's previous answer; those of the other four remain valid. The
       new text is stored even when NULL is returned, so that it is freed later. */
    free(answerBuffers[op]);
    answerBuffers[op] = answer;
    return o.isNull ? NULL : answer;
}

/* ---- the five exports ---- */

SIM_EXPORT const char* ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao)
{
    return respond(OP_STATUS, numeroSessao, codigoDeAtivacao, NULL);
}

#ifndef SATSIM_NO_BLOQUEAR
/* With SATSIM_NO_BLOQUEAR defined the library lacks this symbol, and a lookup by name fails. */
SIM_EXPORT const char* BloquearSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return respond(OP_BLOCK, numeroSessao, codigoDeAtivacao, NULL);
}
#endif

SIM_EXPORT const char* ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao)
{
    return respond(OP_LOG, numeroSessao, codigoDeAtivacao, NULL);
}

SIM_EXPORT const char* AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return respond(OP_UPDATE, numeroSessao, codigoDeAtivacao, NULL);
}

/* The configuration goes to the journal and has no influence on the answer. */
SIM_EXPORT const char* ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                                 const char* dadosConfiguracao)
{
    return respond(OP_NETWORK, numeroSessao, codigoDeAtivacao, dadosConfiguracao);
}
