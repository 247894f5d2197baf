// Building the class index: the walk, files scanned on worker threads, records
// added in walk order.
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/value.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;
using ostrel::Text;
using ostrel::TextView;

// ---- building -------------------------------------------------------------------------

namespace {

// What one file contributes, worked out apart from the others.
struct FileScan {
    // Stays false when reading the file raised OSError, and add_file then skips the file entirely,
    // as it does when decls is empty.
    bool readable = false;
    std::string package;
    std::vector<std::string> imports;
    std::vector<std::pair<std::string, std::string>> decls;  // (kind, name)
    // Moved into the index's BuildDeclarations reader cache by add_file; left null when the file
    // declares no types, so nothing is cached for it.
    std::shared_ptr<const FileDeclarations> found;           // for the pass's readers
    // Any other exception from the scan is caught on whichever thread scanned and rethrown by
    // add_file on the calling thread, so failures surface in walk order.
    std::exception_ptr error;
};

// Reads only its own path and shares no state, which is what lets worker threads call it
// concurrently.
FileScan scan_file(const stdfs::path& path) {
    FileScan out;
    try {
        Text text;
        auto found = std::make_shared<FileDeclarations>();
        try {
            text = ostrel::decode_source(fs::read_bytes(path, found->stamp));
        } catch (const OSError&) {
            return out;  // an unreadable file is passed over
        }
        out.readable = true;
        Text stripped = ostrel::strip_comments(text);
        // Only the stripped text is used from here on, so the decoded copy is released early to
        // bound each worker's memory.
        text.clear();
        text.shrink_to_fit();
        // The first declaration is kept whole for the pass's readers.
        find_declarations(stripped, *found);
        std::vector<TypeDeclSpan> spans = type_decls_of(*found);
        // With no type declarations the file stays readable but has empty decls, so add_file adds
        // nothing and package and imports are never parsed.
        if (spans.empty()) return out;
        auto [pkg, imports] = parse_package_and_imports(stripped);
        out.package = std::move(pkg);
        out.imports = std::move(imports);
        // Order matters: add_file treats decls[0] as the file's top type and every later entry as
        // nested under it.
        for (const TypeDeclSpan& s : spans) out.decls.emplace_back(text::from_u32(s.kind), text::from_u32(s.name));
        out.found = std::move(found);
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

void add_file(Gildrow& index, const stdfs::path& path, const stdfs::path& root, FileScan& scan) {
    // Rethrown here, on the adding thread, so an error appears at the same point in walk order as
    // in a sequential build.
    if (scan.error) std::rethrow_exception(scan.error);
    if (!scan.readable || scan.decls.empty()) return;
    if (scan.found)
        index.reader_caches.get<BuildDeclarations>().files.insert_or_assign(pathtext::from_fs(path), std::move(scan.found));
    const stdfs::path rel_path = pathtext::relative_to(path, root);
    // A path equal to root gives an empty relative path, which is stored as ".".
    std::string rel = pathtext::host_text(rel_path.empty() ? stdfs::path(".") : rel_path);
    auto top = std::make_shared<ClassRecord>();
    top->simple_name = scan.decls[0].second;
    // For package "a.b" and simple name "Foo" this gives "a.b.Foo"; with no package it is just
    // "Foo".
    top->fqn = scan.package.empty() ? top->simple_name : scan.package + "." + top->simple_name;
    top->file = rel;
    top->kind = scan.decls[0].first;
    top->package = scan.package;
    top->imports = scan.imports;
    const std::string top_fqn = top->fqn, top_name = top->simple_name;
    _add(index, std::move(top));
    // Every later declaration hangs directly off the first: with "Bar" at k=1 the fqn is
    // "a.b.Foo.Bar" and parent_simple is "Foo". Each one shares the file, package and imports.
    for (std::size_t k = 1; k < scan.decls.size(); ++k) {
        auto rec = std::make_shared<ClassRecord>();
        rec->simple_name = scan.decls[k].second;
        rec->fqn = top_fqn + "." + rec->simple_name;
        rec->file = rel;
        rec->kind = scan.decls[k].first;
        rec->package = scan.package;
        rec->imports = scan.imports;
        rec->parent_simple = top_name;
        _add(index, std::move(rec));
    }
}

}  // namespace

Gildrow build_gildrow(const stdfs::path& backend_repo, const std::optional<std::vector<std::string>>& module_roots,
                      const BuildOptions& options) {
    const stdfs::path root = ostrel::resolve_root(backend_repo);
    std::optional<std::vector<std::string>> roots;
    // An empty list is treated the same as no list at all.
    if (module_roots && !module_roots->empty()) roots = module_roots;

    ostrel::JavaFileWalker walker(root, roots, options.check_interrupt, options.on_refused_root);
    std::vector<stdfs::path> paths;
    while (auto p = walker.next()) paths.push_back(std::move(*p));

    unsigned threads = options.threads;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // At most one thread per 16 files, and never fewer than one. For example, 40 paths allow 2
    // threads, while 20 paths allow only 1 and take the sequential branch.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, paths.size() / 16)));

    Gildrow index;
    if (threads <= 1) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            // Checks for interruption once every 64 files, at k = 63, 127 and so on.
            if (options.check_interrupt && k % 64 == 63) options.check_interrupt();
            FileScan scan = scan_file(paths[k]);
            add_file(index, paths[k], root, scan);
        }
        return index;
    }

    // Workers scan files in any order; the calling thread adds them in walk
    // order as they complete, so records and errors come out as a single-threaded build's.
    std::vector<FileScan> scans(paths.size());
    // Set under mu together with scans[k]; the calling thread reads both only while holding mu.
    std::vector<char> done(paths.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancel{false};
    std::mutex mu;
    std::condition_variable cv;
    auto work = [&] {
        while (!cancel.load(std::memory_order_relaxed)) {
            // fetch_add hands each index to exactly one worker, and indices past the end end that
            // worker's loop.
            std::size_t k = next.fetch_add(1);
            if (k >= paths.size()) break;
            FileScan s = scan_file(paths[k]);
            std::lock_guard<std::mutex> lock(mu);
            scans[k] = std::move(s);
            done[k] = 1;
            cv.notify_one();
        }
    };
    std::vector<std::thread> pool;
    // Declared after pool, so it is destroyed first. Any exit, including an exception from
    // add_file or check_interrupt, sets cancel so workers take no new files, then joins them
    // before pool and the captured locals go away.
    struct Join {
        std::vector<std::thread>& pool;
        std::atomic<bool>& cancel;
        ~Join() {
            cancel = true;
            for (auto& t : pool) t.join();
        }
    } join{pool, cancel};
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

    for (std::size_t k = 0; k < paths.size(); ++k) {
        FileScan scan;
        {
            std::unique_lock<std::mutex> lock(mu);
            // Waits for file k specifically; scans of later files that finish early stay buffered
            // in scans.
            while (!done[k]) {
                if (options.check_interrupt) {
                    // The lock is released during the callback so workers can keep storing
                    // results. If the callback throws, Join stops the workers.
                    lock.unlock();
                    options.check_interrupt();
                    lock.lock();
                    if (done[k]) break;
                }
                // The timeout keeps check_interrupt polled about every 50 ms even when no worker
                // notifies.
                cv.wait_for(lock, std::chrono::milliseconds(50));
            }
            scan = std::move(scans[k]);
        }
        add_file(index, paths[k], root, scan);
    }
    return index;
}

}  // namespace zorvat::gildrow
