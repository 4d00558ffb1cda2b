// Start-up cost alone: a C++ program that does nothing, with the standard
// streams' initialisation that most C++ programs carry.
#include <iostream>

int main() { return 0; }
