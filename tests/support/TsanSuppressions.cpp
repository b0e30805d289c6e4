// What ThreadSanitizer leaves unwatched in the test programs; linked into
// each of them in the ThreadSanitizer build.
//
// LMDB is a system library built without the tool: the only accesses of it
// the tool sees are those made through intercepted calls (memcpy, memcmp),
// the writer's copies into the map and the readers' key comparisons on the
// same pages among them. What keeps those apart is LMDB's reader table (a
// page is reused only once no snapshot that holds it is being read), kept
// with plain loads and stores the tool cannot see, and the reuse is decided
// deep inside a write, after any point where the store could tell the tool
// about it (platform/recstore/ReadGate.h). So LMDB's own calls are not
// watched; every access of the map the store makes itself still is, and the
// store never writes into the map but through LMDB.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:liblmdb.so\n"; }
