// Runs a fuzz target once over saved inputs (files, or folders of files), for
// builds without libFuzzer. Each input sits in a buffer of exactly its size,
// so a sanitizer build sees any read past its end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool runFile(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    fclose(file);
    uint8_t *exact = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), exact);
    LLVMFuzzerTestOneInput(exact, bytes.size());
    free(exact);
    return true;
}

int main(int argc, char **argv) {
    int inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat status;
        if (stat(argv[i], &status) != 0) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(status.st_mode)) {
            ok = runFile(argv[i]) && ok;
            ++inputs;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (!dir) return 1;
        while (dirent *item = readdir(dir)) {
            std::string path = std::string(argv[i]) + "/" + item->d_name;
            if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            ok = runFile(path) && ok;
            ++inputs;
        }
        closedir(dir);
    }
    printf("%d inputs replayed\n", inputs);
    // An empty corpus would make this test pass without testing anything.
    return ok && inputs > 0 ? 0 : 1;
}
