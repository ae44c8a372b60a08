#include "desktop/startup.h"

int main(int argc, char** argv) { vantrel::desktop_main(argc, argv); }
