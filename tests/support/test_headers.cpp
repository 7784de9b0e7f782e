// The translation unit that compiles the headers most tests of a tree
// include; the tests take the compiled headers from it.
