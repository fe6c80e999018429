// Runs its arguments as steps, in order:
//   out N         N bytes of 'o' on standard output
//   err N         N bytes of 'e' on standard error
//   print TEXT    TEXT and a line end on standard output
//   env NAME      the value of the variable NAME and a line end on standard output
//   byte N        the single byte N (decimal) on standard output
//   sleep MS      waits
//   drain         reads standard input to its end
//   pidfile PATH  writes its process id to PATH
//   exit CODE     ends with CODE (the default end is 0)
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void repeat(std::FILE* stream, char c, long count) {
    std::string chunk(4096, c);
    while (count > 0) {
        long now = count < 4096 ? count : 4096;
        std::fwrite(chunk.data(), 1, static_cast<std::size_t>(now), stream);
        count -= now;
    }
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (std::strcmp(step, "out") == 0) {
            repeat(stdout, 'o', std::atol(value));
        } else if (std::strcmp(step, "err") == 0) {
            repeat(stderr, 'e', std::atol(value));
        } else if (std::strcmp(step, "print") == 0) {
            std::fputs(value, stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        } else if (std::strcmp(step, "env") == 0) {
            const char* found = std::getenv(value);
            std::fputs(found ? found : "", stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        } else if (std::strcmp(step, "byte") == 0) {
            std::fputc(std::atoi(value), stdout);
            std::fflush(stdout);
        } else if (std::strcmp(step, "sleep") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value)));
        } else if (std::strcmp(step, "drain") == 0) {
            while (std::fgetc(stdin) != EOF) {
            }
            --i;
        } else if (std::strcmp(step, "pidfile") == 0) {
            if (std::FILE* file = std::fopen(value, "w")) {
                std::fprintf(file, "%lld",
                             static_cast<long long>(QCoreApplication::applicationPid()));
                std::fclose(file);
            }
        } else if (std::strcmp(step, "exit") == 0) {
            return std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown step %s\n", step);
            return 100;
        }
        ++i;
    }
    return 0;
}
