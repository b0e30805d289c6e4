// What ThreadSanitizer leaves unwatched in the test programs; linked into
// each of them in the ThreadSanitizer build.
//
// Nothing at present. LMDB is a system library built without the tool: the
// tool sees of it only the calls it intercepts (memcpy, memcmp, memset, mmap,
// the mutexes of the lock file). Its copies and comparisons on the pages of a
// map are left unwatched by the store, range by range, as each map is made or
// moved (ReadGate::Unwatched): which page a write reuses is decided through
// LMDB's reader table, with plain loads and stores the tool cannot see. Its
// reads of the buffers the store hands it stay watched, and must: a group's
// leader puts the records of other threads (LmdbEnv::Write), and a race on
// one of them is a fault of the store (platform/recstore/ReadGateTest.cpp
// shows that it is reported). A suppression added here names the one LMDB
// function a report shows and says why; never a whole library
// (called_from_lib), nor a function that reads a caller's key or record
// (mdb_put, mdb_cursor_put). Only LMDB's exported functions have names in a
// report.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return ""; }
