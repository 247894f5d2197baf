"""One Spring back end holding the shapes real trees hold: every scanner reads it whole and right."""

import json
import os
import signal

import pytest

from helpers.java_tree import write_tree
from zorvat.analyzer.backend_enrich import gildrow, mardeck, ombrith, ostrel, skelbin

BASE = "src/main/java/cn/shop/module/"
Q3 = '"' * 3
BS = "\\"

FILES = {
    # A text block holding quotes and comment markers, before the endpoints.
    BASE + "erp/controller/StockController.java": f"""\
        package cn.shop.module.erp.controller;

        import cn.shop.module.erp.vo.out.ErpStockOutSaveReqVO;

        @RestController
        @RequestMapping("/erp/stock")
        public class StockController {{
            private static final String SAMPLE = {Q3}
                {{"url": "http://x/y", "note": "/* not a comment", "q": "\\"{Q3}"}}
                {Q3};

            @GetMapping("/sample")
            @Operation(summary = "{BS}uD83D{BS}uDE00 sample")
            @PreAuthorize("@ss.hasPermission('{BS}uD83D')")
            public CommonResult<String> sample() {{ return success(SAMPLE); }}

            @PostMapping("/create")
            public CommonResult<Long> create(@RequestBody ErpStockOutSaveReqVO req) {{ return success(1L); }}
        }}
        """,
    # A storage client whose policy document is a text block: it stays in the index.
    "src/main/java/cn/shop/framework/S3Client.java": f"""\
        package cn.shop.framework;
        public class S3Client {{
            String policy = {Q3}
                {{"Resource": "arn:aws:s3:::bucket/*", "Doc": "https://x"}} // "
                {Q3};
            public void upload() {{ }}
        }}
        """,
    # A string that reads like a declaration followed by braces inside strings.
    "src/main/java/cn/shop/framework/SqlUtils.java": """\
        package cn.shop.framework;
        public class SqlUtils {
            public static String name(String url) {
                if (url == null) throw new RuntimeException("Get class name error: " + url);
                log.error("failed: {}", url);
                return url;
            }
        }
        """,
    # A request body in a package named like a build folder.
    BASE + "erp/vo/out/ErpStockOutSaveReqVO.java": f"""\
        package cn.shop.module.erp.vo.out;
        public class ErpStockOutSaveReqVO {{
            private static final long serialVersionUID = 1L;
            public static final String JOB_KEY = "JOB_KEY";
            @NotNull private Long id;
            private Set<@NotNull Long> inviteeIds;
            private List<@URL String> urls;
            private List<String broken;
            @Schema(description = "{BS}uDE00 lone") private String note;
        }}
        """,
    BASE + "erp/job/test/Probe.java": "package cn.shop.module.erp.job.test;\npublic class Probe {}\n",
    BASE + "erp/bin/Tool.java": "package cn.shop.module.erp.bin;\npublic class Tool {}\n",
    # Build output and test trees above a source root stay unread.
    "src/test/java/cn/shop/StockTest.java": "package cn.shop;\npublic class StockTest {}\n",
    "target/classes/cn/shop/Copied.java": "package cn.shop;\npublic class Copied {}\n",
    "module-x/out/Generated.java": "public class Generated {}\n",
    # One constant name in two modules; the member module's file is met first or last
    # depending on the listing, and neither may decide for the other module.
    BASE + "member/enums/ErrorCodeConstants.java": """\
        package cn.shop.module.member.enums;
        public interface ErrorCodeConstants {
            ErrorCode USER_NOT_EXISTS = new ErrorCode(1_004_001_000, "会员不存在");
        }
        """,
    BASE + "system/enums/ErrorCodeConstants.java": """\
        package cn.shop.module.system.enums;
        public interface ErrorCodeConstants {
            ErrorCode USER_NOT_EXISTS = new ErrorCode(1_002_003_000, "用户不存在");
            ErrorCode ROLE_NOT_EXISTS = new ErrorCode(1_002_002_000, "角色不存在");
            String SAMPLE = \"\"\"
                ErrorCode FAKE = new ErrorCode(9, "fake");
                \"\"\";
        }
        """,
    BASE + "system/controller/UserController.java": """\
        package cn.shop.module.system.controller;

        import static cn.shop.module.system.enums.ErrorCodeConstants.*;

        @RestController
        @RequestMapping("/system/user")
        public class UserController {
            @GetMapping("/get")
            public CommonResult<Long> get(Long id) {
                String doc = \"\"\"
                    throw exception(ROLE_NOT_EXISTS);
                    \"\"\";
                throw exception(USER_NOT_EXISTS);
            }
        }
        """,
    BASE + "member/controller/MemberController.java": """\
        package cn.shop.module.member.controller;

        import static cn.shop.module.member.enums.ErrorCodeConstants.USER_NOT_EXISTS;

        @RestController
        @RequestMapping("/member/user")
        public class MemberController {
            @GetMapping("/get")
            public CommonResult<Long> get(Long id) { throw exception(USER_NOT_EXISTS); }
            @GetMapping("/named")
            public CommonResult<Long> named(Long id) {
                throw exception(cn.shop.module.system.enums.ErrorCodeConstants.USER_NOT_EXISTS);
            }
        }
        """,
    BASE + "member/controller/SamePackageController.java": """\
        package cn.shop.module.member.enums;

        @RestController
        public class SamePackageController {
            @GetMapping("/same")
            public CommonResult<Long> same(Long id) { throw exception(USER_NOT_EXISTS); }
        }
        """,
}


@pytest.fixture
def tree(tmp_path):
    root = write_tree(tmp_path / "repo", FILES)
    write_tree(tmp_path / "outside", {"src/Outside.java": "public class Outside {}\n"})
    return root


def test_class_index_reads_the_whole_tree(tree):
    idx = gildrow.build_gildrow(tree)
    names = set(idx.by_simple)
    assert {"S3Client", "StockController", "ErpStockOutSaveReqVO", "Probe", "Tool", "SqlUtils"} <= names
    assert not names & {"StockTest", "Copied", "Generated"}
    # Nothing inside a literal declares a type.
    assert "name" not in names
    assert idx.by_fqn["cn.shop.module.erp.vo.out.ErpStockOutSaveReqVO"].file == os.path.join(
        *(BASE + "erp/vo/out/ErpStockOutSaveReqVO.java").split("/"))


def test_endpoints_after_a_text_block_and_escaped_characters(tree, tmp_path):
    eps = mardeck.scan_repo(tree)
    assert not [e for e in eps if e.warnings]
    stock = {e.java_method: e for e in eps if e.class_name == "StockController"}
    assert set(stock) == {"sample", "create"}
    assert stock["create"].request_body.type_name == "ErpStockOutSaveReqVO"
    sample = stock["sample"]
    # A pair of escapes is one character; a lone surrogate stays as the host keeps it.
    assert sample.operation_summary == "\U0001F600 sample"
    assert sample.permission == "@ss.hasPermission('\ud83d')"
    assert "\\ud83d" in repr(sample)
    cache = tmp_path / "cache" / "mardeck.json"
    mardeck.save_index(eps, cache)
    json.loads(cache.read_bytes().decode("utf-8"))
    assert mardeck.load_index(cache) == eps


def test_files_whose_names_are_not_utf8_are_read_and_named(tmp_path):
    # Each name byte that is not UTF-8 is the host's surrogate escape in the
    # records, and names its file again when a scanner opens it.
    java = tmp_path / "src/main/java/p"
    java.mkdir(parents=True)
    (java / "Ctl.java").write_text(
        "package p;\n@RestController\n@RequestMapping(\"/x\")\npublic class Ctl {\n"
        "  @PostMapping(\"/create\")\n  public CommonResult<Long> create(@RequestBody ReqVO r) { return null; }\n}\n",
        encoding="utf-8")
    with open(os.fsencode(java) + b"/Req\xff.java", "wb") as f:
        f.write(b"package p;\npublic class ReqVO { private String name; }\n")
    index = gildrow.build_gildrow(tmp_path)
    assert index.find("ReqVO")[0].file == "src/main/java/p/Req\udcff.java"
    dto = skelbin.resolve_dto("ReqVO", tmp_path, index)
    assert dto.file == "src/main/java/p/Req\udcff.java" and list(dto.fields) == ["name"]
    assert "Req\\udcff" in repr(dto) and skelbin.schema_to_dict(dto)["file"] == dto.file


def test_request_body_fields_as_the_server_reads_them(tree):
    index = gildrow.build_gildrow(tree)
    dto = skelbin.resolve_dto("ErpStockOutSaveReqVO", tree, index)
    # Static fields are no body fields; the malformed declaration is skipped, the rest resolves.
    assert list(dto.fields) == ["id", "inviteeIds", "urls", "note"]
    assert dto.fields["id"].required
    # An annotation inside a type argument speaks of the element.
    assert not dto.fields["inviteeIds"].required and dto.fields["inviteeIds"].raw_java_type == "Set<Long>"
    assert dto.fields["urls"].format is None and dto.fields["urls"].item_type == "String"
    assert dto.fields["note"].description == "\ude00 lone"
    assert "\\ude00" in repr(dto.fields["note"])


def test_error_codes_of_the_throwing_module(tree, tmp_path):
    built = ombrith.build_error_code_index(tree)
    index = gildrow.build_gildrow(tree)
    cache = tmp_path / "cache" / "codes.json"
    ombrith.save_error_dict(built, cache)
    loaded = ombrith.load_error_dict(cache)
    # The dictionary keeps its shape: one winner per name; a text block declares nothing.
    assert loaded == built and set(built.by_name) == {"USER_NOT_EXISTS", "ROLE_NOT_EXISTS"}
    assert [e["name"] for e in json.loads(cache.read_text("utf-8"))["entries"]].count("USER_NOT_EXISTS") == 2
    for codes in (built, loaded):
        def code_of(cls, method):
            rec = index.by_simple[cls][0]
            resolved, unresolved, _ = ombrith.collect_endpoint_ombrith(rec, method, tree, index, codes)
            assert unresolved == []
            return [e.code for e in resolved]

        assert code_of("UserController", "get") == [1002003000]
        assert code_of("MemberController", "get") == [1004001000]
        assert code_of("MemberController", "named") == [1002003000]
        assert code_of("SamePackageController", "same") == [1004001000]


@pytest.mark.parametrize("walk, in_framework", [
    (lambda tree, roots: sorted(p.name for p in ostrel.iter_java_files(tree, roots)), ["S3Client.java", "SqlUtils.java"]),
    (lambda tree, roots: sorted(gildrow.build_gildrow(tree, roots).by_simple), ["S3Client", "SqlUtils"]),
    (lambda tree, roots: ombrith.build_error_code_index(tree, roots).by_name, {}),
    (lambda tree, roots: mardeck.scan_repo(tree, roots), []),
], ids=["iter_java_files", "class index", "error-code index", "endpoint scan"])
def test_every_walker_refuses_a_module_root_outside_the_repository_alike(tree, walk, in_framework):
    # One UserWarning per refused root, worded alike, at the caller's line, and no record.
    expected = ["module root '../outside/src' leads outside the repository; skipped",
                "module root '/etc' is an absolute path; module roots are relative to the repository; skipped"]
    for roots, found in ((["../outside/src", "/etc"], type(in_framework)()),
                         (["../outside/src", "src/main/java/cn/shop/framework", "/etc"], in_framework)):
        with pytest.warns(UserWarning) as caught:
            assert walk(tree, roots) == found
        assert [str(w.message) for w in caught] == expected
        assert {w.filename for w in caught} == {__file__}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_special_file_named_java_is_not_read(tree):
    os.mkfifo(tree / BASE / "Pipe.java")

    def stuck(*_):
        raise TimeoutError("a FIFO was opened")

    old = signal.signal(signal.SIGALRM, stuck)
    signal.alarm(30)
    try:
        assert "Pipe" not in gildrow.build_gildrow(tree).by_simple
        assert not [e for e in mardeck.scan_repo(tree) if e.warnings]
        ombrith.build_error_code_index(tree)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def test_huge_error_code_message_costs_its_file_alone(tree):
    huge = "x" * (16 * 1024 * 1024)
    write_tree(tree, {BASE + "infra/enums/HugeErrorCode.java":
                      f'package h;\npublic interface HugeErrorCode {{\n'
                      f'    ErrorCode HUGE = new ErrorCode(1, "{huge}");\n}}\n'})
    with pytest.warns(UserWarning, match="HugeErrorCode.java: error codes not read"):
        index = ombrith.build_error_code_index(tree)
    assert "USER_NOT_EXISTS" in index.by_name and "HUGE" not in index.by_name


def test_codes_follow_an_edited_controller(tree):
    index = gildrow.build_gildrow(tree)
    codes = ombrith.build_error_code_index(tree)
    rec = index.by_simple["UserController"][0]
    assert [e.name for e in ombrith.collect_endpoint_ombrith(rec, "get", tree, index, codes).resolved_entries] == [
        "USER_NOT_EXISTS"]
    path = tree / rec.file
    path.write_text(path.read_text("utf-8").replace("USER_NOT_EXISTS);\n", "ROLE_NOT_EXISTS); \n"), "utf-8")
    # The file read for an earlier endpoint of the pass is read again once it changed.
    assert [e.name for e in ombrith.collect_endpoint_ombrith(rec, "get", tree, index, codes).resolved_entries] == [
        "ROLE_NOT_EXISTS"]
