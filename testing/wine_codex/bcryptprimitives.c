/* Wine 8 lacks bcryptprimitives.dll, whose ProcessPrng Rust's standard library imports, so Rust
   programs such as codex.exe do not load. This stand-in draws from the system's random source
   behind RtlGenRandom (exported by advapi32 as SystemFunction036). Test set-up only. */
#include <stddef.h>

__declspec(dllimport) unsigned char __stdcall SystemFunction036(void* buffer, unsigned long length);

__declspec(dllexport) int __stdcall ProcessPrng(unsigned char* buffer, size_t length) {
    /* RtlGenRandom takes a 32-bit length. */
    while (length > 0) {
        const unsigned long piece = length > 0x40000000u ? 0x40000000u : (unsigned long)length;
        if (!SystemFunction036(buffer, piece))
            return 0;
        buffer += piece;
        length -= piece;
    }
    return 1;
}
