"""Request-body classes as field schemas: class bodies, type mapping, validation
annotations and DTO resolution over small Java trees."""

import copy
import os
import pickle

import pytest

from helpers.args import raises_none_for
from helpers.java_tree import build_index
from zorvat.analyzer.backend_enrich import gildrow, skelbin
from zorvat.analyzer.backend_enrich.skelbin import DtoSchema, FieldSchema


def spans(body):
    return list(skelbin._iter_field_decls(body))


def names(body):
    return [body[s[2]:s[3]] for s in skelbin._iter_field_decls(body)]


# ---- class bodies and field declarations -------------------------------------------


def test_field_span_positions_and_laziness():
    assert spans("private String name;") == [(0, 19, 15, 19)]
    it = skelbin._iter_field_decls("int a; int b;")
    assert next(it) == (0, 5, 4, 5)
    assert next(it).name_start == 11
    with pytest.raises(StopIteration):
        next(it)


def test_field_declaration_after_method_starts_after_its_body():
    body = "public int getA() { return a; } private int b;"
    close = body.index("}")
    b = body.index("b;")
    assert spans(body) == [(close + 1, len(body) - 1, b, b + 1)]


@pytest.mark.parametrize(
    "body, expected",
    [
        ("void run();", []),
        ("void run() throws IOException;", []),
        ("abstract Long total(int a);", []),
        ("private int[] codes = {1, 2};", []),
        ("private Runnable r = () -> { go(); };", []),
        ("private Foo foo = make(() -> { return 1; });", ["foo"]),
        ('private String s = "a;b{"; int t;', ["s", "t"]),
        ("private char c = ';'; int t;", ["c", "t"]),
        ("static { init(); } private int x;", ["x"]),
        ("{ inst(); } private int y;", ["y"]),
        ("A, B;", ["B"]),
        ("int a; void f() {", ["a"]),
        ("int a, b = 2;", ["b"]),
        ("int a, b;", ["b"]),
        ("private Map<String, List<Long>> m = new HashMap<>();", ["m"]),
        ("@Size(min = 1, max = 10) private String code;", ["code"]),
        ("public static final long serialVersionUID = 1L;", ["serialVersionUID"]),
        ("private int public;", []),
        ("int class;", []),
        ("class X;", ["X"]),
        ("int 9lives;", []),
        ("   ;", []),
        ("public static class Inner { int q; } private int after;", ["after"]),
        # a stray "}" stops declarations until a "{" brings the depth back
        ("} int lost; { int z; } int found;", ["z"]),
    ],
)
def test_field_declarations_of_a_body(body, expected):
    assert names(body) == expected


def test_name_of_a_field_whose_initialiser_holds_the_name():
    body = 'private String code = "code";'
    (span,) = spans(body)
    # The name is the one before the initialiser, not the word inside its string.
    assert span.name_start == body.index("code")
    assert body[span.name_start:span.name_end] == "code"
    assert skelbin._extract_field_type(body[span.decl_start:span.name_start]) == "String"


def test_prefix_type_and_annotations():
    body = "@Size(min = 1, max = 10) private String code;"
    (span,) = spans(body)
    prefix = body[span.decl_start:span.name_start]
    assert prefix == "@Size(min = 1, max = 10) private String "
    assert skelbin._extract_field_type(prefix) == "String"
    assert skelbin._iter_prefix_annotations(prefix) == [("Size", "min = 1, max = 10")]


@pytest.mark.parametrize(
    "prefix, expected",
    [
        ("public abstract ", "abstract"),
        ("   ", ""),
        ("private static final Map<String, List<Long>> ", "Map<String,List<Long>>"),
        ("String [] ", "String[]"),
        ("final public String ", "String"),
        ("private @NotNull String ", "String"),
        ("String final ", "Stringfinal"),
        ("@javax.validation.constraints.NotNull\n\tprivate Long ", "Long"),
    ],
)
def test_extract_field_type(prefix, expected):
    assert skelbin._extract_field_type(prefix) == expected


@pytest.mark.parametrize(
    "text, char, expected",
    [
        ("void f(int a)", "(", 6),
        ("x -> y = 1", "=", -1),
        ("Map<A, B> m = x", "=", 12),
        ('s = "(" + f(x)', "(", 11),
        ("a(b) = c", "=", 5),
        ("abc", "bc", -1),
    ],
)
def test_index_top_level(text, char, expected):
    assert skelbin._index_top_level(text, char) == expected


@pytest.mark.parametrize(
    "text, name, expected",
    [
        ("String name = nameOf(x)", "name", 11),
        ("String name = name", "name", 18),
        ("names", "name", -1),
        ("a.b", "b", 3),
    ],
)
def test_rfind_identifier_end(text, name, expected):
    assert skelbin._rfind_identifier_end(text, name) == expected


@pytest.mark.parametrize(
    "decl, expected",
    [
        ("private String name", (15, 19)),
        ("  ", None),
        ("void run()", None),
        ("Foo f = make(1)", (4, 5)),
        ("@Ann(x = 1) int x", (16, 17)),
    ],
)
def test_extract_field_name(decl, expected):
    assert skelbin._extract_field_name(decl) == expected


def test_locate_class_body_top_level_and_one_level_nested():
    text = "package a;\npublic class Outer { int a; static class Inner { int b; class Deep { } } }"
    outer_open = text.index("{")
    inner_open = text.index("{", text.index("Inner"))
    inner_close = text.index("} }", inner_open) + 2
    assert skelbin._locate_class_body(text, "Outer", None) == (outer_open, len(text) - 1)
    assert skelbin._locate_class_body(text, "Inner", "Outer") == (inner_open, inner_close)
    assert text[inner_close] == "}"
    assert skelbin._locate_class_body(text, "Inner", None) == (-1, -1)
    assert skelbin._locate_class_body(text, "Outer", "Outer") == (-1, -1)
    assert skelbin._locate_class_body(text, "Deep", "Outer") == (-1, -1)
    assert skelbin._locate_class_body(text, "Deep", "Inner") == (-1, -1)
    assert skelbin._locate_class_body("", "X", None) == (-1, -1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: skelbin._iter_field_decls(None),
        lambda: skelbin._locate_class_body("class A {}", 1, None),
        lambda: skelbin._locate_class_body("class A {}", "A", 2),
        lambda: skelbin._extract_field_type(b"int "),
        lambda: skelbin._index_top_level("a", 1),
        lambda: skelbin._rfind_identifier_end("a", None),
    ],
)
def test_class_body_helpers_refuse_non_text(call):
    with pytest.raises(TypeError):
        call()


# ---- Java type mapping and enum constants -----------------------------------------


@pytest.mark.parametrize(
    "java_type, innermost, schema_type, item_type",
    [
        ("", "", "Object", None),
        ("int", "int", "Long", None),
        ("java.math.BigDecimal", "BigDecimal", "Double", None),
        ("LocalDateTime", "LocalDateTime", "String", None),
        ("Boolean", "Boolean", "Boolean", None),
        ("char", "char", "Object", None),
        ("Character", "Character", "Object", None),
        ("BigInteger", "BigInteger", "Object", None),
        ("ZonedDateTime", "ZonedDateTime", "Object", None),
        ("String[]", "String[]", "Object", None),
        ("List<Integer>", "Integer", "Long", "Integer"),
        ("List<List<UserVO>>", "UserVO", "Object", "UserVO"),
        ("Set<java.lang.Long>", "Long", "Long", "Long"),
        ("List", "List", "Object", None),
        ("java.util.List<UserVO>", "List", "Object", None),
        ("Map<String,Long>", "Map", "Object", None),
        ("Optional<Long>", "Optional", "Object", None),
        ("Iterable<Collection<Date>>", "Date", "String", "Date"),
    ],
)
def test_type_mapping(java_type, innermost, schema_type, item_type):
    assert skelbin._innermost_type(java_type) == innermost
    assert skelbin._simple_schema_type(java_type) == schema_type
    assert skelbin._extract_item_type(java_type) == item_type


def test_collection_type_text_without_closing_bracket_is_a_value_error():
    for fn in (skelbin._innermost_type, skelbin._simple_schema_type, skelbin._extract_item_type):
        with pytest.raises(ValueError):
            fn("List<UserVO")


def test_type_tables():
    assert len(skelbin._PRIMITIVE_TYPE_MAP) == 22
    assert list(skelbin._PRIMITIVE_TYPE_MAP)[:3] == ["String", "Long", "long"]
    assert skelbin._COLLECTION_TYPES == {"List", "Set", "Collection", "Iterable"}
    assert skelbin.MAX_NEST_DEPTH == 3


ENUMS = {
    "e/Status.java": "package e;\npublic enum Status { ACTIVE(1), DISABLED(0); private final int v; Status(int v) { this.v = v; } }",
    "e/Abc.java": "package e;\nenum Abc { A, B, C }",
    "e/Empty.java": "package e;\nenum Empty { ; static int x; }",
    "e/Sex.java": "package e;\nenum Sex { Male, Female, }",
    "e/Low.java": "package e;\nenum Low { lower, UPPER_1 }",
    "e/Ann.java": "package e;\nenum Ann { @Deprecated OLD, NEW }",
    "e/Lit.java": 'package e;\nenum Lit { A("x;y,z", new int[]{1, 2}), B { void f() { int q; } }, /* C, */ D }',
    "e/Outer.java": "package e;\npublic class Outer { public enum Inner { X, Y } }",
}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Status", ["ACTIVE", "DISABLED"]),
        ("Abc", ["A", "B", "C"]),
        ("Empty", []),
        ("Sex", ["M", "F"]),
        ("Low", ["UPPER_1"]),
        ("Ann", ["NEW"]),
        ("Lit", ["A", "B", "D"]),
        ("Inner", ["X", "Y"]),
    ],
)
def test_enum_constants(tmp_path, name, expected):
    index = build_index(tmp_path, ENUMS)
    record = index.by_simple[name][0]
    assert skelbin._resolve_enum_values(record, tmp_path) == expected
    assert skelbin._resolve_enum_values(record=record, repo_root=str(tmp_path)) == expected


def test_enum_constants_of_a_vanished_or_changed_file(tmp_path):
    index = build_index(tmp_path, ENUMS)
    (tmp_path / "e" / "Abc.java").unlink()
    assert skelbin._resolve_enum_values(index.by_simple["Abc"][0], tmp_path) == []
    (tmp_path / "e" / "Sex.java").write_text("class Other {}\nenum Sex { A }")
    assert skelbin._resolve_enum_values(index.by_simple["Sex"][0], tmp_path) == []


# ---- field schemas from validation annotations ------------------------------------

FIELD_TREE = {
    "m/Status.java": "package m;\npublic enum Status { ON, OFF }",
    "m/Item.java": "package m;\npublic class Item { @Min(1) private long qty; private Part part; }",
    "m/Part.java": "package m;\npublic class Part { private Bolt bolt; private String code; }",
    "m/Bolt.java": "package m;\npublic class Bolt { private Integer size; }",
    "m/Api.java": "package m;\npublic interface Api { String NAME = \"x\"; }",
    "m/Date.java": "package m;\npublic class Date { private int day; }",
}


@pytest.fixture
def field_index(tmp_path):
    return tmp_path, build_index(tmp_path, FIELD_TREE)


def field(field_index, prefix="", java_type="String", groups_filter=None, depth=0, seen=None):
    root, index = field_index
    return skelbin._build_field_schema(
        java_type=java_type, prefix=prefix, file_imports=[], field_package="m", gildrow=index,
        repo_root=root, groups_filter=groups_filter, depth=depth, seen=set() if seen is None else seen)


def test_plain_field_schema(field_index):
    f = field(field_index, java_type="Long")
    assert f == FieldSchema(type="Long", raw_java_type="Long")
    assert (f.required, f.required_groups, f.min, f.max, f.pattern, f.format, f.enum_values,
            f.description, f.item_type, f.nested, f.source) == (
        False, [], None, None, None, None, None, None, None, None, "backend")


@pytest.mark.parametrize(
    "prefix, groups_filter, required, groups",
    [
        ("@NotNull(groups = Add.class) ", None, True, ["Add"]),
        ("@NotNull(groups = Add.class) ", {"Add"}, True, ["Add"]),
        ("@NotNull(groups = Add.class) ", {"Update"}, False, []),
        ("@NotBlank(groups = {Add.class, Update.class}) ", {"Add"}, True, ["Add", "Update"]),
        ("@NotNull(groups = Add.class) @NotEmpty(groups = UserReqVO.Add.class) ", None, True, ["Add", "Add"]),
        ("@NotNull ", set(), True, []),
        ("@NotNull(groups = Add.class) ", set(), False, []),
        ("@NotNull(groups = Add.class) ", [], False, []),
        ("@NotNull(groups = Default) ", {"Add"}, True, []),
        ("@javax.validation.constraints.NotEmpty(message = \"x\") ", None, True, []),
    ],
)
def test_required_and_groups(field_index, prefix, groups_filter, required, groups):
    f = field(field_index, prefix, groups_filter=groups_filter)
    assert (f.required, f.required_groups) == (required, groups)


def test_group_filter_skips_constraints_of_other_groups(field_index):
    f = field(field_index, "@Size(min = 3, groups = Update.class) @Max(value = 9, groups = Add.class) ",
              groups_filter={"Add"})
    assert (f.min, f.max) == (None, 9)


@pytest.mark.parametrize(
    "prefix, bounds",
    [
        ("@Size(min = 2, max = 20) @Length(min = 5, max = 50) ", (5, 20)),
        ("@Size(max = 20) @Min(1) ", (1, 20)),
        ("@Size(min = 2) @Min(MIN_AGE) ", (None, None)),
        ("@Size(min = 2) @Size(min = MIN_LEN) ", (2, None)),
        ("@Size(min = 1, max = 5) @Size(10) ", (10, 10)),
        ("@Range(min = 1, max = 9) @Range(value = 4) ", (4, 4)),
        ("@Max(100L) ", (None, 100)),
        ('@DecimalMin("0.01") @DecimalMax(value = "99.5") ', (0.01, 99.5)),
        ("@Min(3) @Max(2) @Min(-1) ", (-1, 2)),
        ("@Size(min = 2.0) @Size(min = 2) ", (2.0, None)),
    ],
)
def test_bounds(field_index, prefix, bounds):
    f = field(field_index, prefix)
    assert (f.min, f.max) == bounds
    assert [type(b) for b in (f.min, f.max)] == [type(b) for b in bounds]


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("100L", 100),
        ("100l", 100),
        ('"0.01"', 0.01),
        ("-1", -1),
        ('"1e3"', None),
        ("0x10", None),
        ("1.5d", None),
        ("2.5F", 2.5),
        ("1_000", 1000),
        ('"5L"', None),
        ("  7 ", 7),
        ("1.", 1.0),
        ("", None),
        ("LF", None),
        ("MIN_AGE", None),
        ("12345678901234567890123", 12345678901234567890123),
    ],
)
def test_decode_number(raw, expected):
    got = skelbin._decode_number(raw)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("", []),
        ("  ", []),
        ("Add.class", ["Add"]),
        ("{Add.class, UserVO.Update.class}", ["Add", "Update"]),
        ("{}", []),
        ("Default", []),
        ("{Default, Add.class}", ["Add"]),
    ],
)
def test_decode_groups(raw, expected):
    assert skelbin._decode_groups(raw) == expected


def test_apply_min_max_changes_the_schema_in_place():
    f = FieldSchema(type="Long", min=3, max=9)
    skelbin._apply_min_max(f, {"min": "1", "max": "20"})
    assert (f.min, f.max) == (3, 9)
    skelbin._apply_min_max(f, {"value": "5"})
    assert (f.min, f.max) == (5, 5)
    skelbin._apply_min_max(f, {"min": "x", "value": "7"})
    assert (f.min, f.max) == (5, 5)


@pytest.mark.parametrize(
    "prefix, attr, expected",
    [
        (r'@Pattern(regexp = "^\\d+$") ', "pattern", r"^\d+$"),
        ('@Pattern(regexp = "a" + "b") ', "pattern", None),
        ('@Pattern(regexp = "") ', "pattern", ""),
        ('@Pattern(regexp = "a") @Pattern(message = "m") ', "pattern", "a"),
        ("@Email ", "format", "email"),
        ("@URL ", "format", "url"),
        ("@Url(protocol = \"https\") ", "format", "url"),
        ('@JsonFormat(pattern = "yyyy-MM-dd HH:mm:ss") ', "format", "yyyy-MM-dd HH:mm:ss"),
        ("@JsonFormat(shape = JsonFormat.Shape.STRING) ", "format", None),
        ('@JsonFormat(pattern = "") ', "format", None),
        ('@Email @DateTimeFormat(pattern = "HH:mm") ', "format", "HH:mm"),
        ('@ApiModelProperty("用户名") ', "description", "用户名"),
        ('@ApiModelProperty(value = "v", notes = "n") ', "description", "v"),
        ('@ApiModelProperty(notes = "n") ', "description", "n"),
        ('@Schema(description = "", value = "val") ', "description", "val"),
        ('@Schema(description = NAME, value = "val") ', "description", "val"),
        ('@Schema(description = "a") @ApiModelProperty("b") ', "description", "b"),
        ('@JsonProperty("x") ', "description", None),
    ],
)
def test_pattern_format_description(field_index, prefix, attr, expected):
    assert getattr(field(field_index, prefix), attr) == expected


@pytest.mark.parametrize(
    "java_type, depth, expected",
    [
        ("Status", 0, dict(type="String", enum_values=["ON", "OFF"], item_type=None, nested=None)),
        ("List<Status>", 0, dict(type="String", enum_values=["ON", "OFF"], item_type="Status")),
        ("Date", 0, dict(type="String", nested=None)),
        ("List", 0, dict(type="Object", nested=None, item_type=None)),
        ("Unknown", 0, dict(type="Object", nested=None, enum_values=None)),
        ("Api", 0, dict(type="Object", nested=None)),
        ("Item", 2, dict(type="Object", nested=None)),
    ],
)
def test_field_types_looked_up_in_the_index(field_index, java_type, depth, expected):
    f = field(field_index, java_type=java_type, depth=depth)
    assert {k: getattr(f, k) for k in expected} == expected
    assert f.raw_java_type == java_type


def test_class_typed_fields_nest_two_levels(field_index):
    f = field(field_index, java_type="List<Item>")
    assert (f.type, f.item_type) == ("Object", "Item")
    assert list(f.nested) == ["qty", "part"]
    assert f.nested["qty"].min == 1
    part = f.nested["part"]
    assert list(part.nested) == ["bolt", "code"]
    assert part.nested["bolt"].type == "Object" and part.nested["bolt"].nested is None
    one = field(field_index, java_type="Item", depth=1)
    assert one.nested["part"].nested is None


def test_build_field_schema_takes_keywords_only(field_index):
    root, index = field_index
    with pytest.raises(TypeError):
        skelbin._build_field_schema("Long", "", [], "m", index, root, None, 0, set())


# ---- DTO resolution --------------------------------------------------------------

DTO_TREE = {
    "d/A.java": """\
        package d;
        import javax.validation.constraints.NotNull;
        /** Base with an id. */
        public class A {
            @NotNull private Long id; // the key
            private String name;
        }
        """,
    "d/B.java": "package d;\npublic class B extends A { private String name; private Integer b; }",
    "d/C.java": "package d;\npublic class C extends d.B { private Integer name; private Boolean c; }",
    "d/Cyc1.java": "package d;\npublic class Cyc1 extends Cyc2 { private int one; }",
    "d/Cyc2.java": "package d;\npublic class Cyc2 extends Cyc1 { private int two; }",
    "d/Node.java": "package d;\npublic class Node { private Node next; private String v; }",
    "d/Pair.java": "package d;\npublic class Pair { private Line a; private Line b; }",
    "d/Line.java": "package d;\npublic class Line { private int n; }",
    "d/Page.java": "package d;\npublic class Page<T> { private List<T> list; private Long total; }",
    "d/UserPage.java": "package d;\npublic class UserPage extends Page<UserVO> { }",
    "d/Orphan.java": "package d;\npublic class Orphan extends Missing { private int x; }",
    "d/Order.java": """\
        package d;
        public class Order {
            @Valid @NotNull(groups = Add.class) private Order.Line2 line;
            public static class Line2 {
                @NotBlank(groups = Add.class) private String sku;
                @NotNull(groups = Update.class) private Integer qty;
            }
            public interface Add {}
        }
        """,
    "d/Lombok.java": """\
        package d;
        import lombok.*;
        @Data
        @Builder
        @NoArgsConstructor
        @AllArgsConstructor
        @EqualsAndHashCode(callSuper = false)
        public class Lombok implements Serializable {
            private static final long serialVersionUID = 1L;
            @ApiModelProperty(value = "名称", required = true)
            @NotBlank(message = "名称不能为空")
            @Length(max = 64)
            private String name;
            private List<Long> ids;
            private Status status;
        }
        """,
    "d/Status.java": "package d;\npublic enum Status { ENABLE(0, \"开启\"), DISABLE(1, \"关闭\"); }",
    "d/Deep1.java": "package d;\npublic class Deep1 { private Deep2 d2; }",
    "d/Deep2.java": "package d;\npublic class Deep2 { private Deep3 d3; }",
    "d/Deep3.java": "package d;\npublic class Deep3 { private Deep4 d4; }",
    "d/Deep4.java": "package d;\npublic class Deep4 { private int x; }",
    "p1/Dup.java": "package p1;\npublic class Dup { private int one; }",
    "p2/Dup.java": "package p2;\npublic class Dup { private int two; }",
}


@pytest.fixture
def dto_index(tmp_path):
    return tmp_path, build_index(tmp_path, DTO_TREE)


def test_superclass_chain_fields_first_and_redeclared_field_in_place(dto_index):
    root, index = dto_index
    c = skelbin.resolve_dto("C", root, index)
    assert (c.class_name, c.fqn, c.file) == ("C", "d.C", os.path.join("d", "C.java"))
    assert list(c.fields) == ["id", "name", "b", "c"]
    assert c.fields["name"].type == "Long"
    assert c.fields["id"].required is True
    assert c.inherited_from == ["B"]
    assert c.warnings == []


def test_warnings_of_a_superclass_carry_each_name_on_the_way(dto_index):
    root, index = dto_index
    (root / "d" / "A.java").unlink()
    c = skelbin.resolve_dto("C", root, index)
    assert c.warnings == ["[B] [A] unreadable: FileNotFoundError(2, 'No such file or directory')"]
    assert list(c.fields) == ["name", "b", "c"]


def test_superclass_cycle_ends_with_a_warning(dto_index):
    root, index = dto_index
    a = skelbin.resolve_dto("Cyc1", root, index)
    assert a.inherited_from == ["Cyc2"]
    assert list(a.fields) == ["two", "one"]
    assert a.warnings == ["[Cyc2] [Cyc1] recursive DTO cycle on d.Cyc1"]


def test_class_on_the_path_answers_with_a_record_without_fields(dto_index):
    root, index = dto_index
    node = skelbin.resolve_dto("Node", root, index)
    assert node.fields["next"].type == "Object"
    assert node.fields["next"].nested == {}
    seen = {"d.Node", 42}
    again = skelbin.resolve_dto("Node", root, index, _seen=seen)
    assert again == DtoSchema(class_name="Node", fqn="d.Node", file=node.file,
                              warnings=["recursive DTO cycle on d.Node"])
    assert seen == {"d.Node", 42}


def test_sibling_fields_of_one_class_are_both_resolved(dto_index):
    root, index = dto_index
    pair = skelbin.resolve_dto("Pair", root, index)
    assert pair.fields["a"].nested == pair.fields["b"].nested == {"n": FieldSchema(type="Long", raw_java_type="int")}


def test_generic_superclass_keeps_its_type_parameter(dto_index):
    root, index = dto_index
    page = skelbin.resolve_dto("UserPage", root, index)
    assert page.inherited_from == ["Page"]
    assert list(page.fields) == ["list", "total"]
    lst = page.fields["list"]
    assert (lst.raw_java_type, lst.item_type, lst.type, lst.nested) == ("List<T>", "T", "Object", None)


def test_missing_superclass_and_missing_class(dto_index):
    root, index = dto_index
    orphan = skelbin.resolve_dto("Orphan", root, index)
    assert (orphan.inherited_from, list(orphan.fields), orphan.warnings) == (["Missing"], ["x"], [])
    assert skelbin.resolve_dto("Nowhere", root, index) is None


def test_nested_class_with_groups_filter(dto_index):
    root, index = dto_index
    order = skelbin.resolve_dto("Order", root, index, groups_filter=["Add"])
    line = order.fields["line"]
    assert (line.type, line.raw_java_type, line.required, line.required_groups) == ("Object", "Order.Line2", True, ["Add"])
    assert line.nested["sku"].required is True
    assert line.nested["qty"].required is False
    everything = skelbin.resolve_dto("Order", root, index)
    assert everything.fields["line"].nested["qty"].required_groups == ["Update"]
    inner = skelbin.resolve_dto("Line2", root, index)
    assert (inner.fqn, list(inner.fields)) == ("d.Order.Line2", ["sku", "qty"])


def test_lombok_style_class_without_getters(dto_index):
    root, index = dto_index
    dto = skelbin.resolve_dto("Lombok", root, index)
    # serialVersionUID is static: no part of the body.
    assert list(dto.fields) == ["name", "ids", "status"]
    name = dto.fields["name"]
    assert (name.required, name.max, name.description) == (True, 64, "名称")
    assert (dto.fields["ids"].type, dto.fields["ids"].item_type) == ("Long", "Long")
    assert dto.fields["status"].enum_values == ["ENABLE", "DISABLE"]


def test_nesting_stops_at_the_depth_limit(dto_index):
    root, index = dto_index
    d1 = skelbin.resolve_dto("Deep1", root, index)
    d3 = d1.fields["d2"].nested["d3"]
    assert d3.type == "Object" and d3.nested is not None
    assert d3.nested["d4"].nested is None


def test_ambiguous_class_warns_first_and_hints_decide(dto_index):
    root, index = dto_index
    first, second = [r.fqn for r in index.by_simple["Dup"]]
    dup = skelbin.resolve_dto("Dup", root, index)
    assert dup.fqn == first
    assert dup.warnings == [f"ambiguous class 'Dup': 2 candidates ({first}, {second})"]
    hinted = skelbin.resolve_dto("Dup", root, index, importing_file_imports=[second])
    assert (hinted.fqn, hinted.warnings) == (second, [])
    assert list(hinted.fields) == (["two"] if second == "p2.Dup" else ["one"])
    by_package = skelbin.resolve_dto("Dup", root, index, importing_file_package=second.split(".")[0])
    assert by_package.fqn == second


def test_class_no_longer_first_in_its_file(dto_index, tmp_path):
    root, index = dto_index
    gildrow.save_index(index, tmp_path / "cache" / "gildrow.json")
    (root / "d" / "Line.java").write_text("package d;\nclass Helper {}\npublic class Line { private int n; }")
    cached = gildrow.load_index(tmp_path / "cache" / "gildrow.json")
    line = skelbin.resolve_dto("Line", root, cached)
    assert line.fields == {}
    assert line.warnings == ["could not locate class body for 'Line'"]


def test_schema_to_dict(dto_index):
    root, index = dto_index
    d = skelbin.schema_to_dict(skelbin.resolve_dto("Pair", root, index))
    assert list(d) == ["class_name", "fqn", "file", "fields", "inherited_from", "warnings"]
    a = d["fields"]["a"]
    assert list(a) == ["type", "required", "required_groups", "min", "max", "pattern", "format", "enum_values",
                       "description", "item_type", "nested", "raw_java_type", "source"]
    assert a["nested"] == {"n": skelbin.schema_to_dict(FieldSchema(type="Long", raw_java_type="int"))}
    assert type(a["nested"]) is dict and type(d["warnings"]) is list
    with pytest.raises(TypeError):
        skelbin.schema_to_dict({"a": 1})


def test_value_classes_behave_as_dataclasses(dto_index):
    root, index = dto_index
    dto = skelbin.resolve_dto("Lombok", root, index)
    dto.fields["name"].required = False
    dto.fields["name"].required_groups.append("X")
    dto.warnings.append("w")
    assert dto.fields["name"].required is False and dto.fields["name"].required_groups == ["X"]
    assert dto.warnings == ["w"]
    assert FieldSchema(type="Long").required_groups is not FieldSchema(type="Long").required_groups
    assert FieldSchema(type="Long", min=1) == FieldSchema(type="Long", min=1.0)
    assert FieldSchema(type="Long") != FieldSchema(type="Long", source="recording")
    assert DtoSchema("X", "a.X", "X.java") == DtoSchema(class_name="X", fqn="a.X", file="X.java", fields={})
    assert repr(FieldSchema("Long")).startswith("FieldSchema(type='Long', required=False, required_groups=[]")
    with pytest.raises(TypeError):
        FieldSchema()
    with pytest.raises(TypeError):
        FieldSchema(type="Long", nested={"a": 1})
    shared = FieldSchema(type="Long")
    holder = DtoSchema("X", "a.X", "X.java", fields={"f": shared})
    shared.required = True
    assert holder.fields["f"].required is True


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_value_classes_copy_and_pickle_as_dataclasses(dto_index, copier):
    root, index = dto_index
    dto = skelbin.resolve_dto("Pair", root, index)
    twin = copier(dto)
    assert twin == dto and twin is not dto
    if copier is not copy.copy:
        twin.fields["a"].nested["n"].required = True
        assert dto.fields["a"].nested["n"].required is False


def _assign(obj, field, value):
    setattr(obj, field, value)


def _handed(obj, change):
    """A change a plain list or dict takes; the record is checked when handed to the core."""
    change(obj)
    skelbin.schema_to_dict(obj)


@pytest.mark.parametrize("make, field", [
    (lambda: FieldSchema(type=None), "type"),
    (lambda: FieldSchema(type="Long", nested={"a": 1}), "nested"),
    (lambda: FieldSchema(type="Long", enum_values=[1]), "enum_values"),
    (lambda: _assign(FieldSchema(type="Long"), "pattern", 1), "pattern"),
    (lambda: _assign(FieldSchema(type="Long"), "raw_java_type", None), "raw_java_type"),
    (lambda: _handed(FieldSchema(type="Long", nested={}), lambda f: f.nested.__setitem__("a", 1)), "nested"),
    (lambda: DtoSchema("X", "a.X", "X.java", fields={"a": None}), "fields"),
    (lambda: _handed(DtoSchema("X", "a.X", "X.java"), lambda d: d.fields.__setitem__("a", {"type": "Long"})), "fields"),
    (lambda: _assign(DtoSchema("X", "a.X", "X.java"), "warnings", None), "warnings"),
    (lambda: _handed(DtoSchema("X", "a.X", "X.java"), lambda d: d.inherited_from.append(None)), "inherited_from"),
    (lambda: _handed(DtoSchema("X", "a.X", "X.java", fields={"a": FieldSchema(type="Long")}),
                     lambda d: d.fields["a"].required_groups.append(1)), "required_groups"),
])
def test_wrong_kinds_are_type_errors_naming_the_field(make, field, capfd):
    with pytest.raises(TypeError, match=f"'{field}'"):
        make()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("C", None), {}),
        ((5,), {}),
        (("C",), {"_seen": ["d.C"]}),
        (("C",), {"_depth": "0"}),
        (("C",), {"importing_file_package": 5}),
        (("C",), {"importing_file_imports": 5}),
        (("C",), {"groups_filter": 5}),
    ],
)
def test_resolve_dto_argument_errors(dto_index, args, kwargs):
    root, index = dto_index
    name, *rest = args
    with pytest.raises(TypeError):
        skelbin.resolve_dto(name, root, index, *rest, **kwargs)


def test_resolve_dto_refuses_another_index_kind(dto_index):
    root, _ = dto_index
    with pytest.raises(TypeError):
        skelbin.resolve_dto("C", root, {"C": []})


def test_strip_annotations_is_ostrels():
    from zorvat.analyzer.backend_enrich import ostrel

    assert skelbin._strip_annotations is ostrel.strip_annotations


def test_a_file_changed_during_a_pass_is_read_again(dto_index):
    root, index = dto_index
    first = skelbin.resolve_dto("Pair", root, index)
    again = skelbin.resolve_dto("Pair", root, index)
    assert first == again
    first.fields["a"].nested["n"].required = True
    assert again.fields["a"].nested["n"].required is False
    line = root / "d" / "Line.java"
    line.write_text("package d;\npublic class Line { private int n; private Status m; }")
    st = line.stat()
    os.utime(line, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert list(skelbin.resolve_dto("Line", root, index).fields) == ["n", "m"]
    status = root / "d" / "Status.java"
    status.write_text("package d;\npublic enum Status { ON }")
    st = status.stat()
    os.utime(status, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert skelbin.resolve_dto("Line", root, index).fields["m"].enum_values == ["ON"]
    line.unlink()
    assert skelbin.resolve_dto("Pair", root, index).fields["a"].nested == {}
    assert skelbin.resolve_dto("Line", root, index).warnings == [
        "unreadable: FileNotFoundError(2, 'No such file or directory')"]


def test_what_a_pass_parsed_is_kept_by_its_index_object(dto_index):
    root, index = dto_index
    assert list(skelbin.resolve_dto("Line", root, index).fields) == ["n"]
    # An edit the file's time does not show: the pass's index serves what it parsed,
    # an index object of its own (another pass) reads the file.
    line = root / "d" / "Line.java"
    st = line.stat()
    line.write_text(line.read_text().replace("private int n;", "private int k;"))
    os.utime(line, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert list(skelbin.resolve_dto("Line", root, index).fields) == ["n"]
    other = gildrow.Gildrow(by_simple=index.by_simple, by_fqn=index.by_fqn)
    assert list(skelbin.resolve_dto("Line", root, other).fields) == ["k"]
    # The time kept but the size changed (cp -p of another version): read again.
    line.write_text(line.read_text().replace("private int k;", "private long kk;"))
    os.utime(line, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert list(skelbin.resolve_dto("Line", root, index).fields) == ["kk"]


def test_what_the_build_found_in_a_file_serves_only_while_the_file_is_unchanged(tmp_path):
    # The build keeps each file's declarations; a resolution with the same index
    # takes them from there only while the file is as the build read it.
    vo = "package v;\npublic class Req {\n    private List<Item> items;\n    public static class Item { private int a; }\n}\n"
    index = build_index(tmp_path, {"v/Req.java": vo})
    path = tmp_path / "v" / "Req.java"
    nested = lambda ix: skelbin.resolve_dto("Req", tmp_path, ix).fields["items"].nested  # noqa: E731
    loaded = gildrow.Gildrow(by_simple=index.by_simple, by_fqn=index.by_fqn)  # nothing found by a build
    assert list(nested(index)) == list(nested(loaded)) == ["a"]
    # Moved down the file, the nested class's body is somewhere else: read again.
    path.write_text(vo.replace("    public static", "    private int pad;\n    public static").replace("int a;", "int b;"))
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert list(nested(gildrow.Gildrow(by_simple=index.by_simple, by_fqn=index.by_fqn))) == ["b"]
    assert list(nested(index)) == ["b"]
    assert list(skelbin.resolve_dto("Req", tmp_path, index).fields) == ["items", "pad"]


def test_superclass_chain_longer_than_any_real_one_ends_with_an_error(tmp_path):
    files = {f"c/K{i}.java": f"package c;\npublic class K{i} extends K{i + 1} {{ private int f{i}; }}" for i in range(300)}
    files["c/K300.java"] = "package c;\npublic class K300 { private int last; }"
    index = build_index(tmp_path, files)
    short = skelbin.resolve_dto("K250", tmp_path, index)
    assert list(short.fields) == ["last"] + [f"f{i}" for i in range(299, 249, -1)]
    with pytest.raises(RuntimeError):
        skelbin.resolve_dto("K0", tmp_path, index)


def test_nesting_below_depth_zero_still_ends(tmp_path):
    files = {f"n/N{i}.java": f"package n;\npublic class N{i} {{ private N{i + 1} next; }}" for i in range(300)}
    files["n/N300.java"] = "package n;\npublic class N300 { private int end; }"
    index = build_index(tmp_path, files)
    assert skelbin.resolve_dto("N0", tmp_path, index).fields["next"].nested["next"].nested["next"].nested is None
    with pytest.raises(RuntimeError):
        skelbin.resolve_dto("N0", tmp_path, index, _depth=-1000)


def test_one_index_over_two_copies_of_a_tree(dto_index, tmp_path):
    root, index = dto_index
    other = tmp_path / "copy"
    build_index(other, {"d/Line.java": "package d;\npublic class Line { private int n; private int m; }"})
    assert list(skelbin.resolve_dto("Line", root, index).fields) == ["n"]
    assert list(skelbin.resolve_dto("Line", other, index).fields) == ["n", "m"]


@pytest.mark.parametrize("call, arg", [
    (lambda idx: skelbin.resolve_dto(None, ".", idx), "class_name"),
    (lambda idx: skelbin.resolve_dto("A", None, idx), "repo_root"),
    (lambda idx: skelbin.resolve_dto("A", ".", None), "gildrow"),
    (lambda idx: skelbin._locate_class_body(None, "A", None), "text"),
    (lambda idx: skelbin._iter_field_decls(None), "body"),
    (lambda idx: skelbin._extract_field_name(None), "decl"),
    (lambda idx: skelbin._extract_field_type(None), "prefix"),
    (lambda idx: skelbin._resolve_enum_values(None, "."), "record"),
    (lambda idx: skelbin._apply_min_max(None, {}), "schema"),
    (lambda idx: skelbin._build_field_schema(java_type="Long", prefix="", file_imports=[], field_package="",
                                             gildrow=None, repo_root=".", groups_filter=None, depth=0,
                                             seen=set()), "gildrow"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call(gildrow.Gildrow())


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_fields_map_copies_and_pickles_as_a_plain_dict(copier):
    dto = DtoSchema("A", "a.A", "A.java", fields={"id": FieldSchema("Long", required_groups=["Add"])})
    twin = copier(dto.fields)
    assert type(twin) is dict and twin == dto.fields
    if copier is not copy.copy:
        assert twin["id"] is not dto.fields["id"]
        twin["id"].required_groups.append("Update")
        assert dto.fields["id"].required_groups == ["Add"]
