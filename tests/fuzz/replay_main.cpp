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

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (dir == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    int count = 0;
    while (struct dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.')
            continue;
        std::string path = std::string(argv[1]) + "/" + ent->d_name;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        count++;
    }
    closedir(dir);
    std::printf("replayed %d inputs\n", count);
    return 0;
}
