/* The program that platform/Platform.cmake links with every member of a
 * static archive, to see whether the archive links here. */
int main(void) { return 0; }
