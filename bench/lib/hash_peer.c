// The checks a download must make, for the peers of the download benchmark:
//
//   hash_peer LIST DIR
//
// LIST is a download set's list (path TAB size TAB crc TAB sha256, as
// download_bench gen writes it). Reads every listed file under DIR and computes
// its CRC-32 (libdeflate) and SHA-256 (OpenSSL), each over every byte, with
// the same libraries and calls the launcher uses, and compares their texts
// with the list's. Prints one line: the CPU seconds spent hashing and
// comparing, reads excluded (the files are read in batches of up to 64 MiB
// and each batch is hashed between two readings of the process's CPU clock),
// so that a peer that only downloads can be charged exactly the work of the
// checks. Exits 1 when a file is missing, short, or does not match.
#define _GNU_SOURCE
#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

// The one-algorithm SHA-256 functions, as the launcher calls them (OpenSSL 3
// marks them deprecated in favour of EVP, which costs allocations per digest).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

enum { kBatch = 64 << 20, kMaxFiles = 1 << 16 };

// One piece of a file in the batch buffer.
struct Piece {
    size_t file;    // index in the list
    size_t offset;  // in the batch buffer
    size_t length;
    int first;  // the file's first piece
    int last;   // its last
};

struct Entry {
    char* path;
    unsigned long long size;
    char crc[16];
    char sha256[72];
};

static struct Entry* entries;
static size_t entry_count;
static unsigned char* buffer;
static struct Piece* pieces;
static size_t piece_count;
static size_t used;
static double hashing;  // CPU seconds
static uint32_t crc;
static SHA256_CTX sha;
static int failed;

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Hashes the pieces in the buffer, in order, and empties it.
static void hash_batch(void) {
    const double start = cpu_now();
    for (size_t i = 0; i < piece_count; ++i) {
        const struct Piece* p = &pieces[i];
        if (p->first) {
            crc = 0;
            SHA256_Init(&sha);
        }
        crc = libdeflate_crc32(crc, buffer + p->offset, p->length);
        SHA256_Update(&sha, buffer + p->offset, p->length);
        if (!p->last) continue;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256_Final(digest, &sha);
        char crc_text[16];
        char sha_text[2 * SHA256_DIGEST_LENGTH + 1];
        snprintf(crc_text, sizeof crc_text, "%x", crc);
        for (int k = 0; k < SHA256_DIGEST_LENGTH; ++k) {
            static const char hex[] = "0123456789abcdef";
            sha_text[2 * k] = hex[digest[k] >> 4];
            sha_text[2 * k + 1] = hex[digest[k] & 15];
        }
        sha_text[2 * SHA256_DIGEST_LENGTH] = '\0';
        const struct Entry* e = &entries[p->file];
        if (strcmp(crc_text, e->crc) != 0 || strcasecmp(sha_text, e->sha256) != 0) {
            fprintf(stderr, "hash_peer: %s does not match\n", e->path);
            failed = 1;
        }
    }
    hashing += cpu_now() - start;
    piece_count = 0;
    used = 0;
}

static int read_file(const char* dir, size_t index) {
    const struct Entry* e = &entries[index];
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, e->path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    unsigned long long left = e->size;
    int first = 1;
    do {
        if (used == kBatch || piece_count == kMaxFiles) hash_batch();
        size_t want = kBatch - used;
        if (want > left) want = (size_t)left;
        size_t got = 0;
        while (got < want) {
            const ssize_t n = read(fd, buffer + used + got, want - got);
            if (n <= 0) {
                fprintf(stderr, "hash_peer: %s is short\n", path);
                close(fd);
                return -1;
            }
            got += (size_t)n;
        }
        left -= want;
        pieces[piece_count++] = (struct Piece){index, used, want, first, left == 0};
        used += want;
        first = 0;
    } while (left > 0);
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hash_peer LIST DIR\n");
        return 2;
    }
    FILE* list = fopen(argv[1], "r");
    if (list == NULL) {
        perror(argv[1]);
        return 2;
    }
    size_t capacity = 0;
    char* line = NULL;
    size_t line_size = 0;
    while (getline(&line, &line_size, list) > 0) {
        char path[4096];
        struct Entry e;
        if (sscanf(line, "%4095s %llu %15s %71s", path, &e.size, e.crc, e.sha256) != 4) continue;
        e.path = strdup(path);
        if (entry_count == capacity) {
            capacity = capacity ? 2 * capacity : 1024;
            entries = realloc(entries, capacity * sizeof *entries);
            if (entries == NULL) return 2;
        }
        entries[entry_count++] = e;
    }
    free(line);
    fclose(list);
    buffer = malloc(kBatch);
    pieces = malloc(kMaxFiles * sizeof *pieces);
    if (buffer == NULL || pieces == NULL) return 2;
    for (size_t i = 0; i < entry_count; ++i) {
        if (read_file(argv[2], i) != 0) return 1;
    }
    hash_batch();
    printf("%.6f\n", hashing);
    return failed;
}
