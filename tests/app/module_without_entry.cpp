// A loadable library that lacks the web client module's entry point.
extern "C" int corvala_something_else() { return 0; }
