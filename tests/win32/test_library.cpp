// A library that the PE check must refuse as a program (tests/tolvane/codex reads it on Linux).
extern "C" __declspec(dllexport) int pelvaroTestLibraryValue() {
    return 7;
}
