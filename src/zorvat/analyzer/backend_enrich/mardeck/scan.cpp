// The controller scan: every Java file of the repository, its first type when
// it is a controller, and one endpoint per HTTP method and path of each mapped method.
#include "zorvat/analyzer/backend_enrich/mardeck/internal.hpp"

#include "zorvat/analyzer/backend_enrich/repo_io.hpp"
#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"

#include <new>
#include <system_error>

namespace zorvat::mardeck {

namespace {

// Finds every mapped controller method in a repository and turns each into endpoint records.
// scan_repo walks the Java files under the resolved root with a JavaFileWalker and hands each file
// to scan_file, which appends to the shared output vector. Per file, scan_file reads the first
// class declaration and uses the annotations before its body to decide whether it is a controller
// and to get the base path and tag. It then reads each method signature's annotations and
// parameters through the mapping and signature helpers. A file that throws one of the caught error
// kinds becomes a failure record in its place, so the output stays in walk order.
const ostrel::NameSet& method_annotation_names() {
    // Built once from the mapping, permission and operation tables. Tag, path-variable and body
    // annotations are not in the set, so method-level searches never return them.
    static const ostrel::NameSet& names = *new ostrel::NameSet([] {
        ostrel::NameSet s;
        for (const auto& m : HTTP_MAPPING_ANNOTATIONS) s.insert(u32(m.name));
        for (auto n : PERMISSION_ANNOTATIONS) s.insert(u32(n));
        for (auto n : OPERATION_ANNOTATIONS) s.insert(u32(n));
        return s;
    }());
    return names;
}

std::optional<std::string> opt_utf8(const std::optional<Text>& t) {
    if (!t) return std::nullopt;
    return utf8(*t);
}

}  // namespace

void scan_file(const std::filesystem::path& java_file, const std::filesystem::path& repo_root,
               std::vector<ControllerEndpoint>& out) {
    // Comments are stripped first, so annotations and classes inside comments are not seen.
    const Text text = ostrel::strip_comments(ostrel::read_text(java_file));
    const std::optional<ostrel::ClassDecl> decl = ostrel::find_class_decl(text);
    if (!decl) return;
    // prefix is everything before the class body's opening brace: the package line, the imports
    // and the class annotations.
    const TextView prefix = TextView(text).substr(0, decl->body_open_idx);
    const ClassContext ctx = extract_class_context(prefix, decl->name);
    // A class is scanned when it has a controller annotation or a non-empty RequestMapping base
    // path; otherwise the file yields nothing.
    if (!ctx.is_controller && ctx.base_path.empty()) return;
    Text package = ostrel::find_package(prefix);
    // The package is looked for in the prefix first, and in the whole text only if none is found
    // there.
    if (package.empty()) package = ostrel::find_package(text);
    const std::string rel_file = pathtext::from_fs(pathtext::relative_to(java_file, repo_root));
    const std::string class_name = utf8(decl->name);
    const std::string package8 = utf8(package);
    const std::optional<std::string> tag = opt_utf8(ctx.tag);
    // body excludes both braces of the class body; the method spans are offsets into it.
    const TextView body =
        TextView(text).substr(decl->body_open_idx + 1, decl->body_close_idx - decl->body_open_idx - 1);

    for (const MethodSpan& span : iter_method_signatures(body)) {
        const TextView signature = body.substr(span.sig_start, span.sig_end - span.sig_start);
        const TextView params = body.substr(span.paren_open + 1, span.paren_close - span.paren_open - 1);
        const std::vector<ostrel::AnnotationHit> anns = ostrel::find_annotations(signature, &method_annotation_names());
        std::optional<Mapping> mapping = find_mapping(anns);
        if (!mapping) continue;
        const std::optional<std::string> permission = opt_utf8(extract_permission(anns));
        const std::optional<std::string> summary = opt_utf8(extract_operation_summary(anns));
        // The paren offset is made relative to the signature, which is the text the name and
        // return-type helpers index.
        const std::size_t paren_local = span.paren_open - span.sig_start;
        const Text java_method = extract_method_name(signature, paren_local);
        const std::string return_type = utf8(extract_return_type(signature, paren_local, java_method));
        std::vector<PathParam> path_params = extract_path_params(params);
        std::optional<RequestBodyInfo> request_body = extract_request_body(params);
        // An empty path list is given one empty path, so the method still yields records at the
        // base path.
        if (mapping->paths.empty()) mapping->paths.emplace_back();
        // One record per method and path, method-major: two methods and three paths give six
        // records, with the three paths of the first method first.
        for (const std::string& http_method : mapping->http_methods) {
            for (const Text& raw_path : mapping->paths) {
                ControllerEndpoint e;
                e.http_method = http_method;
                e.path_template = utf8(join_paths(ctx.base_path, raw_path));
                e.position_key = to_position_key(e.path_template);
                e.file = rel_file;
                e.class_name = class_name;
                e.java_method = utf8(java_method);
                e.permission = permission;
                e.operation_summary = summary;
                e.class_tag = tag;
                // Each record owns its nested records.
                e.path_params.reserve(path_params.size());
                for (const PathParam& p : path_params) e.path_params.push_back(std::make_shared<PathParam>(p));
                if (request_body) e.request_body = std::make_shared<RequestBodyInfo>(*request_body);
                e.return_type_raw = return_type;
                e.package = package8;
                out.push_back(std::move(e));
            }
        }
    }
}

std::vector<ControllerEndpoint> scan_repo(const std::filesystem::path& backend_repo,
                                          const std::optional<std::vector<std::string>>& module_roots,
                                          const std::function<void()>& check_interrupt,
                                          const RefusedRoot& on_refused) {
    const std::filesystem::path repo_root = ostrel::resolve_root(backend_repo);
    std::vector<ControllerEndpoint> out;

    std::optional<std::vector<std::string>> roots;
    if (module_roots && !module_roots->empty()) roots = module_roots;
    // A module root leading outside the repository fails alone, in its turn.
    ostrel::JavaFileWalker files(repo_root, roots, check_interrupt,
                                 // Refused as every walker refuses it: told, and no record (a
                                 // record would count as an endpoint).
                                 [&](const std::string& module_root, const std::string& problem) {
                                     if (on_refused) on_refused(module_root, problem);
                                 });
    while (std::optional<std::filesystem::path> file = files.next()) {
        // Called before each file and outside the try, so anything it throws leaves scan_repo and
        // discards the records gathered so far.
        if (check_interrupt) check_interrupt();
        try {
            // Records that scan_file appended for earlier methods of a file stay in out even if a
            // later method throws; the failure record follows them.
            scan_file(*file, repo_root, out);
        } catch (const Error&) {
            out.push_back(failure_record(pathtext::from_fs(pathtext::relative_to(*file, repo_root)), std::current_exception()));
        } catch (const std::system_error&) {
            out.push_back(failure_record(pathtext::from_fs(pathtext::relative_to(*file, repo_root)), std::current_exception()));
        } catch (const std::bad_alloc&) {
            out.push_back(failure_record(pathtext::from_fs(pathtext::relative_to(*file, repo_root)), std::current_exception()));
        }
    }
    return out;
}

}  // namespace zorvat::mardeck
