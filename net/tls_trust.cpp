// What the two back ends share of their trust settings: the mark of the CA
// file a transport trusts, taken as it opens.
#include <cstdio>

#include "net/tls.h"

namespace quillo {

void MarkCaFile(TlsSettings* settings) {
    settings->caFileMark = 0;
    if (!settings->verify || !settings->caFile[0]) return;
    std::FILE* file = std::fopen(settings->caFile, "rb");
    if (!file) return;
    // FNV-1a over the bytes: no secret to keep, only a change to see.
    std::uint64_t mark = 14695981039346656037ull;
    unsigned char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        for (std::size_t i = 0; i < got; ++i) mark = (mark ^ block[i]) * 1099511628211ull;
    }
    std::fclose(file);
    settings->caFileMark = mark;
}

}  // namespace quillo
