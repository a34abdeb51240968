// Runs a fuzz entry point without libFuzzer: every file of the seed corpus as it is, then a fixed
// number of deterministic mutations of them (bit flips, byte changes, cuts, splices).
// Usage: NAME_regression RUNS [CORPUS_DIR]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    std::vector<std::vector<uint8_t>> corpus;
    if(argc > 2) {
        // A corpus that is named but missing would leave only mutations of an empty input: a test
        // that passes while covering nothing.
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for(auto& e : std::filesystem::directory_iterator(argv[2], ec))
            if(e.is_regular_file()) files.push_back(e.path());
        if(ec || files.empty()) {
            std::fprintf(stderr, "%s: no seed files in %s%s%s\n", argv[0], argv[2], ec ? ": " : "",
                         ec ? ec.message().c_str() : "");
            return 2;
        }
        std::sort(files.begin(), files.end());
        for(auto& p : files) {
            std::ifstream in(p, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if(corpus.empty()) corpus.push_back({});
    for(auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());

    std::mt19937_64 rng(0x4d6f7276616e65ull);
    for(long i = 0; i < runs; i++) {
        std::vector<uint8_t> d = corpus[rng() % corpus.size()];
        int edits = 1 + int(rng() % 8);
        for(int e = 0; e < edits; e++) {
            switch(rng() % 5) {
            case 0: if(!d.empty()) d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: if(!d.empty()) d[rng() % d.size()] = uint8_t(rng()); break;
            case 2: if(!d.empty()) d.resize(rng() % d.size()); break;
            case 3: d.insert(d.begin() + (d.empty() ? 0 : long(rng() % d.size())), uint8_t(rng())); break;
            case 4: {
                auto& o = corpus[rng() % corpus.size()];
                if(!o.empty() && !d.empty()) {
                    size_t at = rng() % d.size(), from = rng() % o.size();
                    size_t n = std::min<size_t>(rng() % 64 + 1, std::min(d.size() - at, o.size() - from));
                    std::copy_n(o.begin() + long(from), n, d.begin() + long(at));
                }
                break;
            }
            }
        }
        LLVMFuzzerTestOneInput(d.data(), d.size());
    }
    std::printf("%zu corpus files, %ld mutations: no fault\n", corpus.size(), runs);
    return 0;
}
