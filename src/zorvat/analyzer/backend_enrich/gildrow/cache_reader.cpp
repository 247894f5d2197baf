// The fast reader of the class index's cache file: the text read in ranges on
// several threads, records read straight from it in the writer's own layout.
#include "zorvat/analyzer/backend_enrich/gildrow/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace zorvat::gildrow::internal {

namespace stdfs = std::filesystem;

namespace {

// The first '"', '\\' or control character from p on (e when there is none):
// where a JSON string's plain run ends. Eight bytes at a time, as most of the
// text is plain.
const char* plain_run_end(const char* p, const char* e) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (e - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        // Some high bit survives exactly when the word holds a '"', a '\\' or a byte below 0x20.
        const std::uint64_t hit = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((w - kOnes * 0x20) & ~w);
        if (hit & kHighs) break;
        p += 8;
    }
    for (; p < e; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return e;
}

// The texts between the values of a record as save_index lays it out, for one
// line end ("\n", or "\r\n" where the platform writes text so).
struct RecordLayout {
    explicit RecordLayout(std::string_view nl)
        : open(lines("\n      \"simple_name\": ", nl)),
          fqn(lines(",\n      \"fqn\": ", nl)),
          file(lines(",\n      \"file\": ", nl)),
          kind(lines(",\n      \"kind\": ", nl)),
          package(lines(",\n      \"package\": ", nl)),
          imports(lines(",\n      \"imports\": ", nl)),
          items_open(lines("[\n        ", nl)),
          items_sep(lines(",\n        ", nl)),
          items_close(lines("\n      ]", nl)),
          parent(lines(",\n      \"parent_simple\": ", nl)),
          close(lines("\n    }", nl)) {}

    static std::string lines(std::string_view text, std::string_view nl) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out += nl;
            else out += c;
        }
        return out;
    }

    std::string open, fqn, file, kind, package, imports, items_open, items_sep, items_close, parent, close;
};

// The layout of a text whose top-level object opens it: "\r\n" line ends when
// its first line ends so, else "\n".
const RecordLayout& layout_of(std::string_view text) {
    static const RecordLayout& kLf = *new RecordLayout("\n");
    static const RecordLayout& kCrLf = *new RecordLayout("\r\n");
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i != std::string_view::npos && text[i] == '{' && text.compare(i + 1, 2, "\r\n") == 0) return kCrLf;
    return kLf;
}

// Asks for the memory at p ahead of its use (records made on other threads).
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// One record read from the file, with its index entries made beside it on the
// reading thread (keys and nodes: the by_fqn entry, and on the first record
// of a run of one simple name the by_simple list of the run), so that the
// thread filling the index only links them in.
struct LoadedRecord {
    ClassRecord* record = nullptr;  // owned by `node` (and `run`)
    std::string fqn;
    std::shared_ptr<ClassRecordPtr> node;
    std::string name;
    std::shared_ptr<RecordList> run;
};
using LoadedRecords = std::vector<LoadedRecord>;

// Where the writer starts a record: a line of its own, indented by four. A
// string cannot hold a raw line feed, so this text never lies inside one.
constexpr std::string_view kRecordStart = "\n    {";
// The bytes one job reads of the file, and the stretch of text whose record
// starts make one piece of the records array.
constexpr std::size_t kReadRange = 128 * 1024;
constexpr std::size_t kPieceRange = 64 * 1024;

// The records that start in one piece of the text (at kRecordStart), read on
// any thread and linked into the index in file order.
struct RecordPiece {
    const char* begin = nullptr;  // the piece's first record start; null: none in its stretch
    const char* stop = nullptr;   // the next piece's first record start, or past the array's "]"
    bool closes = false;          // the piece ends the records array
    bool ok = false;              // read as whole records
    bool utf8 = false;            // begin..stop is valid UTF-8
    LoadedRecords records;
    std::atomic<bool> done{false};
};

class LoadCrew;

// The cache file as save_index writes it, read without a value tree: one pass
// over the text straight into records, the records array read in pieces on
// several threads (LoadCrew). A record in the writer's own layout is matched
// text by text; one laid out otherwise is read token by token. Anything the
// reader does not know (numbers, "\u" escapes, other members, duplicates,
// another layout of the array, broken JSON) sends the load to the general
// path below, which gives every case its answer.
class FastCacheReader {
public:
    FastCacheReader(const char* begin, const char* end, const RecordLayout* layout, LoadCrew* crew = nullptr)
        : p_(begin), end_(end), layout_(layout), crew_(crew) {}

    struct Result {
        std::string schema;
        bool has_records = false;
        RecordList records;
        // Filled while reading when the right schema came first (the writer's order).
        std::optional<Gildrow> index;
    };
    // nullopt: use the general path.
    std::optional<Result> read() {
        Result r;
        bool has_schema = false;
        if (!punct('{')) return std::nullopt;
        if (!punct('}')) {
            while (true) {
                std::string key;
                if (!string(key) || !punct(':')) return std::nullopt;
                if (key == "schema" && !has_schema) {
                    has_schema = true;
                    if (!string(r.schema)) return std::nullopt;
                } else if (key == "records" && !r.has_records) {
                    r.has_records = true;
                    bool ok;
                    if (has_schema && r.schema == CACHE_SCHEMA) {
                        // Records go into the index piece by piece while later pieces are still read.
                        r.index.emplace();
                        Gildrow& index = *r.index;
                        // A record takes some 800 bytes of the file: room for all without rehashing.
                        index.by_fqn.reserve(static_cast<std::size_t>(end_ - p_) / 512);
                        index.by_simple.reserve(static_cast<std::size_t>(end_ - p_) / 1024);
                        // As _add does. Records of one simple name stand together in the file,
                        // but a run may go on in the next piece or (in a file written
                        // otherwise) join an earlier list of its name.
                        RecordList* last = nullptr;
                        const std::string* last_name = nullptr;
                        ok = records([&index, &last, &last_name](LoadedRecords& part) {
                            for (std::size_t i = 0; i < part.size(); ++i) {
                                if (i + 8 < part.size()) {
                                    // The records were made on other threads: their texts are far away.
                                    prefetch(part[i + 8].fqn.data());
                                    prefetch(part[i + 8].fqn.data() + 64);
                                    prefetch(part[i + 8].record);
                                }
                                LoadedRecord& l = part[i];
                                if (l.run) {
                                    const std::string& name = l.record->simple_name;
                                    if (last && *last_name == name) {
                                        last->insert(last->end(), l.run->begin(), l.run->end());
                                    } else {
                                        auto [list, added] = index.by_simple.insert_node_if_absent(std::move(l.name), l.run);
                                        if (!added) list->insert(list->end(), l.run->begin(), l.run->end());
                                        last = list;
                                        last_name = &name;
                                    }
                                }
                                index.by_fqn.insert_node_if_absent(std::move(l.fqn), std::move(l.node));
                            }
                        });
                    } else {
                        ok = records([&r](LoadedRecords& part) {
                            for (LoadedRecord& l : part) r.records.push_back(*l.node);
                        });
                    }
                    if (!ok) return std::nullopt;
                } else {
                    return std::nullopt;
                }
                if (punct(',')) continue;
                if (punct('}')) break;
                return std::nullopt;
            }
        }
        ws();
        if (p_ != end_ || !has_schema) return std::nullopt;
        return r;
    }

    // The records of a piece: from its first record on, up to the first record
    // that starts at or after `limit` (where the next piece begins), or to the
    // array's closing "]". With its index entries made. Without a limit, all
    // records to the "]", laid out in any way.
    bool piece_run(RecordPiece& piece, const char* limit) {
        LoadedRecords& out = piece.records;
        out.reserve(kPieceRange / 512);
        RecordList* run = nullptr;
        while (true) {
            auto rec = std::make_shared<ClassRecord>();
            if (!record(*rec)) return false;
            LoadedRecord& l = out.emplace_back();
            l.record = rec.get();
            if (!run || run->back()->simple_name != rec->simple_name) {
                l.name = rec->simple_name;
                l.run = std::make_shared<RecordList>();
                run = l.run.get();
            }
            run->push_back(rec);
            l.fqn = rec->fqn;
            l.node = std::make_shared<ClassRecordPtr>(std::move(rec));
            if (punct(',')) {
                if (!limit) continue;
                const char* start = record_start();
                if (!start) return false;
                if (start >= limit) {
                    piece.stop = start;
                    return true;
                }
                continue;
            }
            if (punct(']')) {
                piece.closes = true;
                piece.stop = p_;
                return true;
            }
            return false;
        }
    }

    // The text outside the part read() checked is valid UTF-8, and so was the part.
    bool rest_valid_utf8(const char* begin, const char* end) const {
        if (!checked_valid_) return false;
        if (!checked_begin_) return text::is_valid_utf8(std::string_view(begin, static_cast<std::size_t>(end - begin)));
        return text::is_valid_utf8(std::string_view(begin, static_cast<std::size_t>(checked_begin_ - begin))) &&
               text::is_valid_utf8(std::string_view(checked_end_, static_cast<std::size_t>(end - checked_end_)));
    }

private:
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool punct(char c) {
        ws();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // The exact text `s` at the position.
    bool lit(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
            return false;
        p_ += s.size();
        return true;
    }
    // Past the white space before a record's "{", the record's start as the
    // writer lays it out (kRecordStart); null when it is laid out otherwise.
    const char* record_start() {
        const char* from = p_;
        ws();
        if (p_ >= end_ || *p_ != '{' || p_ - from < 5 || std::memcmp(p_ - 5, kRecordStart.data(), 5) != 0)
            return nullptr;
        return p_ - 5;
    }
    // A string without escapes right at the position, as a view of the text.
    bool plain_string(std::string_view& out) {
        if (p_ >= end_ || *p_ != '"') return false;
        const char* s = p_ + 1;
        const char* q = plain_run_end(s, end_);
        if (q == end_ || *q != '"') return false;
        out = std::string_view(s, static_cast<std::size_t>(q - s));
        p_ = q + 1;
        return true;
    }
    bool string(std::string& out) {
        ws();
        if (p_ >= end_ || *p_ != '"') return false;
        const char* s = ++p_;
        p_ = plain_run_end(s, end_);
        out.assign(s, p_);
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++p_;
                continue;
            }
            if (++p_ >= end_) return false;
            switch (*p_) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;
            }
            ++p_;
        }
        return false;
    }
    bool null() {
        ws();
        return lit("null");
    }

    // The records array, from the pieces the crew reads; each piece's records
    // go to `take` in file order. The pieces must follow each other without a
    // gap, the first starting at the array's first record and the last
    // closing the array.
    template <class Take>
    bool records(Take&& take);

    bool record(ClassRecord& r) {
        const char* start = p_;
        if (laid_out_record(r)) return true;
        p_ = start;
        r = ClassRecord();
        return any_record(r);
    }

    // A record exactly as save_index writes it, without escapes in its texts.
    bool laid_out_record(ClassRecord& r) {
        const RecordLayout& L = *layout_;
        std::string_view v;
        if (!punct('{') || !lit(L.open) || !plain_string(v)) return false;
        r.simple_name.assign(v);
        if (!lit(L.fqn) || !plain_string(v)) return false;
        r.fqn.assign(v);
        if (!lit(L.file) || !plain_string(v)) return false;
        r.file.assign(v);
        if (!lit(L.kind) || !plain_string(v)) return false;
        r.kind.assign(v);
        if (!lit(L.package) || !plain_string(v)) return false;
        r.package.assign(v);
        if (!lit(L.imports)) return false;
        if (!lit("[]")) {
            if (!lit(L.items_open)) return false;
            // Gathered first, so that each record's list is allocated once.
            items_.clear();
            while (true) {
                if (!plain_string(v)) return false;
                items_.push_back(v);
                if (lit(L.items_sep)) continue;
                if (lit(L.items_close)) break;
                return false;
            }
            r.imports.reserve(items_.size());
            for (std::string_view item : items_) r.imports.emplace_back(item);
        }
        if (!lit(L.parent)) return false;
        if (!lit("null")) {
            if (!plain_string(v)) return false;
            r.parent_simple.emplace(v);
        }
        return lit(L.close);
    }

    // A record in any layout and member order, escapes decoded.
    bool any_record(ClassRecord& r) {
        static constexpr std::string_view kFields[] = {"simple_name", "fqn", "file", "kind", "package", "imports",
                                                       "parent_simple"};
        unsigned seen = 0;
        if (!punct('{')) return false;
        std::string key;
        while (true) {
            if (!string(key) || !punct(':')) return false;
            int f = -1;
            for (int j = 0; j < 7 && f < 0; ++j)
                if (key == kFields[j]) f = j;
            if (f < 0 || (seen & (1u << f))) return false;
            seen |= 1u << f;
            bool ok = true;
            switch (f) {
                case 0: ok = string(r.simple_name); break;
                case 1: ok = string(r.fqn); break;
                case 2: ok = string(r.file); break;
                case 3: ok = string(r.kind); break;
                case 4: ok = string(r.package); break;
                case 5:
                    ok = punct('[');
                    if (ok && !punct(']')) {
                        while (ok) {
                            ok = string(r.imports.emplace_back());
                            if (!ok || punct(']')) break;
                            ok = punct(',');
                        }
                    }
                    break;
                case 6:
                    if (!null()) {
                        r.parent_simple.emplace();
                        ok = string(*r.parent_simple);
                    }
                    break;
            }
            if (!ok) return false;
            if (punct(',')) continue;
            if (!punct('}')) return false;
            break;
        }
        // Missing required fields: the general path words the error.
        return (seen & 0x1F) == 0x1F;
    }

    const char* p_;
    const char* end_;
    const RecordLayout* layout_;           // the line end the file's first line shows
    LoadCrew* crew_;                       // reads the records array's pieces
    std::vector<std::string_view> items_;  // import texts of the record being read
    // The part of the text (the records array) already checked for UTF-8, and the verdict.
    const char* checked_begin_ = nullptr;
    const char* checked_end_ = nullptr;
    bool checked_valid_ = true;
};

// The threads of one load. Jobs 0..R-1 each read one range of the file into
// the text (R is 0 when the text came whole); jobs R..R+P-1 each read the
// records that start in one stretch of the text (a piece), once all of the
// text is in. Helper threads and the calling thread take the jobs in order;
// the calling thread then links the pieces in file order.
class LoadCrew {
public:
    // `streams`: the file opened once per thread that may read (empty: the text is in).
    LoadCrew(char* text, std::size_t size, std::vector<std::ifstream> streams, unsigned threads)
        : text_(text), size_(size), streams_(std::move(streams)),
          reads_(streams_.empty() ? 0 : (size + kReadRange - 1) / kReadRange),
          pieces_((size + kPieceRange - 1) / kPieceRange), jobs_(reads_ + pieces_.size()) {
        std::size_t helpers = pieces_.size() > 1 ? std::min<std::size_t>(threads - 1, pieces_.size() - 1) : 0;
        if (!streams_.empty()) helpers = std::min(helpers, streams_.size() - 1);
        pool_.reserve(helpers);
        try {
            while (pool_.size() < helpers) pool_.emplace_back([this, slot = pool_.size() + 1] { work(slot); });
        } catch (const std::system_error&) {
            // No more threads to be had: fewer take the jobs.
        }
    }
    LoadCrew(const LoadCrew&) = delete;
    LoadCrew& operator=(const LoadCrew&) = delete;
    ~LoadCrew() {
        // Hand out no more jobs, and let no one wait for reads that will not come.
        next_.store(jobs_);
        reads_done_.fetch_add(reads_);
        reads_done_.notify_all();
        for (std::thread& t : pool_) t.join();
    }

    // Takes jobs here too until the whole text is in; false when a read failed.
    bool read_text() {
        for (std::size_t k; (k = next_.fetch_add(1)) < jobs_;) {
            run(k, 0);
            if (k >= reads_) break;
        }
        wait_reads();
        return !read_failed_.load();
    }

    std::size_t piece_count() const { return pieces_.size(); }
    // The text's layout, looked at once per load (after the reads) however
    // many pieces ask for it.
    const RecordLayout& layout() {
        std::call_once(layout_once_, [this] { layout_ = &layout_of(std::string_view(text_, size_)); });
        return *layout_;
    }
    // Piece k once read; meanwhile this thread reads pieces no one has taken.
    RecordPiece& piece(std::size_t k) {
        RecordPiece& p = pieces_[k];
        while (!p.done.load(std::memory_order_acquire)) {
            const std::size_t j = next_.fetch_add(1);
            if (j < jobs_) run(j, 0);
            else p.done.wait(false, std::memory_order_acquire);
        }
        return p;
    }

private:
    void work(std::size_t slot) {
        for (std::size_t k; (k = next_.fetch_add(1)) < jobs_;) run(k, slot);
    }
    void run(std::size_t k, std::size_t slot) {
        if (k < reads_) {
            read_range(k, slot);
            if (reads_done_.fetch_add(1) + 1 == reads_) reads_done_.notify_all();
            return;
        }
        wait_reads();
        read_piece(k - reads_);
    }
    void wait_reads() {
        for (std::size_t n = reads_done_.load(); n < reads_; n = reads_done_.load()) reads_done_.wait(n);
    }
    void read_range(std::size_t k, std::size_t slot) {
        const std::size_t at = k * kReadRange;
        const std::size_t n = std::min(kReadRange, size_ - at);
        std::ifstream& in = streams_[slot];
        try {
            in.seekg(static_cast<std::streamoff>(at));
            in.read(text_ + at, static_cast<std::streamsize>(n));
            if (!in || static_cast<std::size_t>(in.gcount()) != n) read_failed_ = true;
        } catch (const std::exception&) {
            read_failed_ = true;
        }
    }
    void read_piece(std::size_t k) {
        RecordPiece& piece = pieces_[k];
        if (!read_failed_) {
            const std::string_view text(text_, size_);
            const std::size_t from = k * kPieceRange;
            const std::size_t limit = std::min(size_, from + kPieceRange);
            // Only a start within the stretch counts: looking further would make
            // a text with few starts quadratic.
            const std::size_t at =
                text.substr(0, std::min(size_, limit + kRecordStart.size() - 1)).find(kRecordStart, from);
            if (at < limit) {
                piece.begin = text_ + at;
                try {
                    FastCacheReader sub(piece.begin, text_ + size_, &layout());
                    piece.ok = sub.piece_run(piece, text_ + limit);
                    piece.utf8 = piece.ok && text::is_valid_utf8(std::string_view(
                                                 piece.begin, static_cast<std::size_t>(piece.stop - piece.begin)));
                } catch (const std::exception&) {
                    piece.ok = false;  // out of memory: the general path meets it again
                }
            }
        }
        piece.done.store(true, std::memory_order_release);
        piece.done.notify_all();
    }

    char* text_;
    std::size_t size_;
    std::vector<std::ifstream> streams_;
    const std::size_t reads_;
    std::vector<RecordPiece> pieces_;
    const std::size_t jobs_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> reads_done_{0};
    std::atomic<bool> read_failed_{false};
    std::once_flag layout_once_;
    const RecordLayout* layout_ = nullptr;
    std::vector<std::thread> pool_;
};

template <class Take>
bool FastCacheReader::records(Take&& take) {
    if (!punct('[')) return false;
    const char* open = p_;
    checked_begin_ = checked_end_ = open;
    const char* expect = record_start();
    if (!expect) {
        // Not the writer's layout: no pieces, all read here.
        p_ = open;
        if (punct(']')) return true;
        RecordPiece all;
        if (!piece_run(all, nullptr) || !all.closes) return false;
        take(all.records);
        return true;
    }
    if (!crew_) return false;
    checked_begin_ = expect;
    for (std::size_t k = 0; k < crew_->piece_count(); ++k) {
        RecordPiece& piece = crew_->piece(k);
        if (!piece.begin || piece.begin < expect) continue;  // before the array, or no record starts here
        if (piece.begin != expect || !piece.ok) return false;
        take(piece.records);
        checked_valid_ = checked_valid_ && piece.utf8;
        LoadedRecords().swap(piece.records);
        expect = piece.stop;
        if (piece.closes) {
            p_ = checked_end_ = piece.stop;
            return true;
        }
    }
    return false;
}

// The cache file opened once per reading thread, all before any reads so that
// every thread reads the same file even if it is replaced meanwhile, and its
// size. Empty when it is no regular file of known size (read whole instead).
std::vector<std::ifstream> open_for_ranges(const stdfs::path& path, unsigned threads, std::size_t& size) {
    std::vector<std::ifstream> streams;
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return streams;
    std::ifstream first(path, std::ios::binary);
    if (!first) return streams;
    first.seekg(0, std::ios::end);
    const std::streamoff end = first.tellg();
    if (!first || end <= 0) return streams;
    size = static_cast<std::size_t>(end);
    const std::size_t want = size >= 2 * kPieceRange ? threads : 1;
    streams.push_back(std::move(first));
    while (streams.size() < want) {
        std::ifstream more(path, std::ios::binary);
        if (!more) break;
        streams.push_back(std::move(more));
    }
    return streams;
}

struct FastLoad {
    std::optional<FastCacheReader::Result> result;
    bool valid_utf8 = false;  // known valid; else the whole text is checked
};

FastLoad fast_load(std::string_view text, LoadCrew& crew) {
    FastCacheReader reader(text.data(), text.data() + text.size(), &crew.layout(), &crew);
    FastLoad out;
    out.result = reader.read();
    out.valid_utf8 = out.result && reader.rest_valid_utf8(text.data(), text.data() + text.size());
    return out;
}

}  // namespace

FastRead read_cache(const stdfs::path& cache_path) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Read in ranges on several threads, its records with them; the file read
    // whole (as the general path reads it) when that cannot be done.
    FastRead out;
    FastLoad fast;
    {
        std::size_t size = 0;
        std::vector<std::ifstream> streams = open_for_ranges(cache_path, threads, size);
        bool in = false;
        if (!streams.empty()) {
            out.buffer = std::make_unique_for_overwrite<char[]>(size);
            LoadCrew crew(out.buffer.get(), size, std::move(streams), threads);
            if (crew.read_text()) {
                in = true;
                out.bytes = std::string_view(out.buffer.get(), size);
                fast = fast_load(out.bytes, crew);
            }
        }
        if (!in) {
            out.buffer.reset();
            try {
                out.whole = fs::read_bytes(cache_path);
            } catch (const OSError&) {
                return out;
            }
            out.bytes = out.whole;
            LoadCrew crew(out.whole.data(), out.whole.size(), {}, threads);
            crew.read_text();
            fast = fast_load(out.bytes, crew);
        }
    }
    out.read = true;
    out.valid_utf8 = fast.valid_utf8;
    if (fast.result) {
        out.parsed = true;
        out.schema = std::move(fast.result->schema);
        out.index = std::move(fast.result->index);
        out.records = std::move(fast.result->records);
    }
    return out;
}

}  // namespace zorvat::gildrow::internal
