// Compiles nothing of its own: its target carries the precompiled GoogleTest
// that the clang-built test programs reuse (cmake/Testing.cmake).
int main() { return 0; }
