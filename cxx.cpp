/*
 * Keeps a 100-character string alive while pause() waits for a signal.
 */
#include <string>
#include <unistd.h>
int main(){std::string s(100,(char)1); pause(); return s.size();}
