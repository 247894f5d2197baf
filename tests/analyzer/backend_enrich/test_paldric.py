"""Module names from controller packages."""

import itertools

import pytest

from helpers.args import raises_none_for
from zorvat.analyzer.backend_enrich import paldric


@pytest.mark.parametrize(
    "packages, expected",
    [
        ([], ""),
        (["app.core.system.controller"], ""),
        (["app.core.system.controller", ""], ""),
        (["app.core.system.controller", "app.core.infra.controller"], "app.core."),
        (["app.core.system.controller", "app.core.infra.controller", "app.core.system.controller.admin"], "app.core."),
        (["app.core.a.web", "app.core.a.api"], "app.core.a."),
        (["app.core.a.web", "app.core.a.api", "app.core.b.web"], "app.core."),
        (["app.core.system", "lib.core.system"], ""),
        (["app.Core.x", "app.core.y"], "app."),
        (["app.core", "app.core.system"], ""),
        (["app.core.x.web", "app.core.x"], ""),
        (["app.core.system", "app.core.system"], ""),
        # empty segments count as segments
        (["a..b.c", "a..b.d"], "a..b."),
    ],
)
def test_longest_common_package_prefix(packages, expected):
    assert paldric.longest_common_package_prefix(packages) == expected
    assert paldric.longest_common_package_prefix(packages=list(reversed(packages))) == expected


def test_prefix_ignores_order_and_repeats():
    pkgs = ["app.core.a.web", "app.core.b.api", "app.core.a.web", "", "app.core.c"]
    results = {paldric.longest_common_package_prefix(list(p)) for p in itertools.permutations(pkgs)}
    assert results == {"app.core."}
    # one entry repeated counts as two entries: it is then the prefix itself
    assert paldric.longest_common_package_prefix(["app.core.x.web", "app.core.x.web"]) == ""


@pytest.mark.parametrize(
    "package, prefix, expected",
    [
        ("app.core.system.controller", "app.core.", "system"),
        ("app.core.system.controller", "", "app"),
        ("app.core.system.controller", "lib.other.", "app"),
        ("", "app.core.", None),
        ("app.core.", "app.core.", None),
        ("app.core", "app.core.", "app"),
        ("app.core.system.web", "app.core", "system"),
        ("app.core.sys.web", "app.co", "re"),
        ("app.core..Order_Mgmt.api", "app.core.", "order_mgmt"),
        ("app.core.user-center.web", "app.core.", "user-center"),
        ("app.core.User__Admin.web", "app.core.", "user_admin"),
        ("app.core.a$$b.web", "app.core.", "a_b"),
        ("app.core.$job$.web", "app.core.", "job"),
        ("app.core.__.web", "app.core.", None),
        ("app.core.订单.web", "app.core.", None),
        ("app.core.Ünï.web", "app.core.", "n"),
        ("APP.CORE.X", "app.core.", "app"),
    ],
)
def test_infer_module_from_package(package, prefix, expected):
    assert paldric.infer_module_from_package(package, prefix) == expected
    assert paldric.infer_module_from_package(package=package, common_prefix=prefix) == expected


def test_prefix_from_the_scan_is_always_cut():
    pkgs = ["cn.shop.module.member.controller.admin", "cn.shop.module.trade.controller.app"]
    prefix = paldric.longest_common_package_prefix(pkgs)
    assert prefix == "cn.shop.module."
    assert [paldric.infer_module_from_package(p, prefix) for p in pkgs] == ["member", "trade"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: paldric.longest_common_package_prefix("app.core"),
        lambda: paldric.longest_common_package_prefix(["a", 1]),
        lambda: paldric.infer_module_from_package(None, ""),
        lambda: paldric.infer_module_from_package("a.b", None),
    ],
)
def test_wrong_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call, arg", [
    (lambda: paldric.longest_common_package_prefix(None), "packages"),
    (lambda: paldric.infer_module_from_package(None, ""), "package"),
])
def test_none_for_an_argument_is_a_type_error_naming_it(call, arg):
    with raises_none_for(arg):
        call()
