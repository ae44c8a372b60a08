#include "headless/headless_main.h"

int main(int argc, char** argv) { return vantrel::headless_main(argc, argv); }
