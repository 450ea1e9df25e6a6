// Replays every file of a seed corpus folder through a fuzz entry point once, so that the
// corpus runs as an ordinary test in builds without libFuzzer.
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void Replay(const std::string &Path, const char *Name)
{
    std::ifstream in(Path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Named first, so that an input that aborts is known by its file.
    std::fprintf(stderr, "input %s\n", Name);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

} // namespace

// CORPUS_DIR: every file of the folder; FILE...: those files in that order, one process (to see
// whether an input meets what an earlier one left).
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR | FILE...\n", argv[0]);
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (dir == nullptr && argc >= 2) {
        std::ifstream probe(argv[1], std::ios::binary);
        if (probe.good()) {
            for (int i = 1; i < argc; i++)
                Replay(argv[i], argv[i]);
            std::printf("replayed %d inputs\n", argc - 1);
            return 0;
        }
    }
    if (dir == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    int count = 0;
    while (struct dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.')
            continue;
        Replay(std::string(argv[1]) + "/" + ent->d_name, ent->d_name);
        count++;
    }
    closedir(dir);
    std::printf("replayed %d inputs\n", count);
    return 0;
}
