// The program that builds the test programs' shared precompiled headers
// (tests/CMakeLists.txt); it is never run.
int main()
{
    return 0;
}
