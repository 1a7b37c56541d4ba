// The one source of the target that compiles the test programs' precompiled
// headers (tests/CMakeLists.txt); the headers themselves are given there.
