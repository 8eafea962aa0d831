// A program that does nothing: it exists to carry a version record for the build's checks.
int main() { return 0; }
