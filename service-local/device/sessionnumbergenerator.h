#pragma once
// The one process-wide generator of device session numbers (0 to 999999): a
// counter and an offset run through a quadratic-residue permutation over the
// prime 2000003. Its position survives restarts in "PRNG_STATE.txt" in the
// working directory. Used only in the device thread, so it takes no lock.

#include <QtGlobal>

struct SessionNumberGenerator {
    quint32 sequenceIndex = 0;
    quint32 sequenceOffset = 0;
    bool stateLoaded = false;
};

// The state file's name, relative to the process's working directory.
inline constexpr char kSessionStateFileName[] = "PRNG_STATE.txt";

// The next session number. Loads the state at the first draw of the process
// (or seeds it from the clock when the file cannot be opened), advances it and
// writes the state file.
int nextSessionNumber();

// Replaces the state by a seeding from the current time; the state file is not
// read afterwards in this process and is written by the next draw.
void reseedFromClock();

// The quadratic-residue permutation over 2000003 (identity from 2000003 up).
quint32 sessionPermute(quint32 x);

// The session number that a draw from this state gives, without drawing.
int sessionNumberAt(quint32 index, quint32 offset);

// The state as it stands in memory (for diagnostics and tests).
SessionNumberGenerator sessionNumberState();

// Forgets the state, as at process start. Tests only.
void resetSessionNumberGenerator();
