"""A Spring-style Java back end for the back-end scanning benchmarks.

    python bench/gen_java_tree.py OUT_DIR [--resources 540] [--seed 1]

Writes, deterministically for a seed, a multi-module admin back end of about
5,000 .java files and 15 MB: a framework module (CommonResult<T>, PageResult<T>,
PageParam, ErrorCode, ServiceException, ServiceExceptionUtil, BaseDO with audit
fields, global error codes), and business modules whose resources each have a
controller (class and method @RequestMapping/@GetMapping/@PostMapping/...,
path variables, @RequestBody DTOs, @PreAuthorize permissions), request and
response VOs with validation annotations, nested types and validation groups,
a data object extending BaseDO, a mapper, a service interface and its
implementation throwing error codes through exception(ErrorCodeConstants.X) and
ServiceExceptionUtil, and a status enum; each module has its ErrorCodeConstants
interface (ErrorCode X = new ErrorCode(1_002_000_000, "...")). Comments are
Chinese; about one file in twelve is saved as GBK; some simple names repeat
across modules; test, target and generated directories hold files the scans
must not enter. Other benchmarks (class index, DTO schemas, endpoints, error
codes) run over the same tree.

As a module: generate(out_dir, resources=540, seed=1) returns (file count, bytes).
"""
import argparse
import random
from pathlib import Path

MODULES = ["system", "infra", "member", "bpm", "crm", "erp", "mall", "pay", "report", "iot"]
MODULE_IDS = {m: i + 2 for i, m in enumerate(MODULES)}
NOUNS = ["user", "role", "menu", "dept", "post", "dict-type", "dict-data", "notice", "tenant", "tenant-package",
         "config", "file", "file-config", "job", "job-log", "api-access-log", "api-error-log", "codegen-table",
         "sms-channel", "sms-template", "sms-log", "mail-account", "mail-template", "mail-log", "oauth2-client",
         "social-client", "social-user", "login-log", "operate-log", "area", "product-spu", "product-sku",
         "product-category", "product-brand", "product-comment", "order", "order-item", "after-sale", "cart",
         "coupon", "coupon-template", "reward-activity", "seckill-activity", "combination-record", "bargain-record",
         "customer", "contact", "contract", "receivable", "receivable-plan", "business", "clue", "follow-up-record",
         "purchase-order", "purchase-in", "sale-order", "sale-out", "stock", "stock-move", "stock-check",
         "warehouse", "supplier", "account", "finance-payment", "finance-receipt", "pay-app", "pay-channel",
         "pay-order", "pay-refund", "wallet", "wallet-recharge", "transfer", "report-go-view", "data-source",
         "device", "device-group", "product-thing-model", "ota-firmware", "alert-config", "rule-scene",
         "process-definition", "process-instance", "task", "form", "category", "leave", "user-group",
         "member-user", "member-level", "member-tag", "member-group", "sign-in-config", "point-record",
         "brokerage-user", "brokerage-record", "brokerage-withdraw", "article", "article-category", "banner",
         "diy-template", "diy-page", "kefu-conversation", "kefu-message", "statistics", "trade-config"]
CN = ["用户", "角色", "菜单", "部门", "岗位", "字典", "通知公告", "租户", "参数配置", "文件", "定时任务", "日志",
      "短信", "邮件", "授权", "地区", "商品", "订单", "售后", "购物车", "优惠券", "活动", "客户", "联系人", "合同",
      "回款", "商机", "线索", "采购", "销售", "库存", "仓库", "供应商", "账户", "付款", "收款", "支付", "退款",
      "钱包", "转账", "报表", "数据源", "设备", "物模型", "固件", "告警", "场景", "流程", "任务", "表单", "分类",
      "请假", "会员", "等级", "标签", "签到", "积分", "分销", "文章", "轮播", "装修", "客服", "统计", "交易"]
FIELD_TYPES = [("Long", "编号"), ("String", "名称"), ("Integer", "状态"), ("String", "备注"), ("Integer", "排序"),
               ("java.math.BigDecimal", "金额"), ("LocalDateTime", "时间"), ("Boolean", "是否启用"),
               ("String", "手机号"), ("String", "邮箱"), ("List<Long>", "编号列表"), ("Map<String, Object>", "扩展")]
EXTRA_WORDS = ["code", "title", "mobile", "email", "remark", "sort", "price", "amount", "count", "type",
               "startTime", "endTime", "url", "icon", "parentId", "ownerUserId", "deptId", "memo", "no", "version"]


def camel(noun):
    return "".join(p[:1].upper() + p[1:] for p in noun.split("-"))


def lower_camel(noun):
    c = camel(noun)
    return c[:1].lower() + c[1:]


def const(noun):
    return noun.upper().replace("-", "_")


class Writer:
    def __init__(self, out, rng):
        self.out = Path(out)
        self.rng = rng
        self.files = 0
        self.bytes = 0

    def write(self, rel, text, gbk_ok=True):
        path = self.out / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        data = None
        if gbk_ok and self.rng.random() < 1 / 12:
            try:
                data = text.encode("gbk")
            except UnicodeEncodeError:
                data = None
        if data is None:
            data = text.encode("utf-8")
        path.write_bytes(data)
        self.files += 1
        self.bytes += len(data)


def license_header(rng):
    year = 2019 + rng.randrange(6)
    return (f"/*\n * Copyright (c) {year} 芋道源码 and contributors.\n * Licensed under the MIT License; see LICENSE.\n"
            " * 本文件由代码生成器生成, 请勿手工修改其结构.\n */\n")


def framework(w, rng):
    base = "zorvat-framework/src/main/java/cn/zorvat/framework"
    files = {
        "common/pojo/CommonResult.java": """package cn.zorvat.framework.common.pojo;

import cn.zorvat.framework.common.exception.ErrorCode;
import com.fasterxml.jackson.annotation.JsonIgnore;
import lombok.Data;
import java.io.Serializable;

/**
 * 通用返回
 *
 * @param <T> 数据泛型
 */
@Data
public class CommonResult<T> implements Serializable {

    /** 错误码 @see ErrorCode#getCode() */
    private Integer code;
    /** 返回数据 */
    private T data;
    /** 错误提示，用户可阅读 */
    private String msg;

    public static <T> CommonResult<T> error(CommonResult<?> result) { return error(result.getCode(), result.getMsg()); }

    public static <T> CommonResult<T> error(Integer code, String message) {
        CommonResult<T> result = new CommonResult<>();
        result.code = code;
        result.msg = message;
        return result;
    }

    public static <T> CommonResult<T> success(T data) {
        CommonResult<T> result = new CommonResult<>();
        result.code = GlobalErrorCodeConstants.SUCCESS.getCode();
        result.data = data;
        result.msg = "";
        return result;
    }

    @JsonIgnore // 避免 jackson 序列化
    public boolean isSuccess() { return isSuccess(code); }
}
""",
        "common/pojo/PageResult.java": """package cn.zorvat.framework.common.pojo;

import io.swagger.v3.oas.annotations.media.Schema;
import lombok.Data;
import java.io.Serializable;
import java.util.ArrayList;
import java.util.List;

@Schema(description = "分页结果")
@Data
public final class PageResult<T> implements Serializable {

    @Schema(description = "数据", requiredMode = Schema.RequiredMode.REQUIRED)
    private List<T> list;

    @Schema(description = "总量", requiredMode = Schema.RequiredMode.REQUIRED)
    private Long total;

    public PageResult() {}

    public PageResult(List<T> list, Long total) { this.list = list; this.total = total; }

    public static <T> PageResult<T> empty() { return new PageResult<>(0L); }
}
""",
        "common/pojo/PageParam.java": """package cn.zorvat.framework.common.pojo;

import io.swagger.v3.oas.annotations.media.Schema;
import jakarta.validation.constraints.Max;
import jakarta.validation.constraints.Min;
import jakarta.validation.constraints.NotNull;
import lombok.Data;
import java.io.Serializable;

@Schema(description = "分页参数")
@Data
public class PageParam implements Serializable {

    private static final Integer PAGE_NO = 1;
    private static final Integer PAGE_SIZE = 10;

    @Schema(description = "页码，从 1 开始", requiredMode = Schema.RequiredMode.REQUIRED, example = "1")
    @NotNull(message = "页码不能为空")
    @Min(value = 1, message = "页码最小值为 1")
    private Integer pageNo = PAGE_NO;

    @Schema(description = "每页条数，最大值为 100", requiredMode = Schema.RequiredMode.REQUIRED, example = "10")
    @NotNull(message = "每页条数不能为空")
    @Min(value = 1, message = "每页条数最小值为 1")
    @Max(value = 100, message = "每页条数最大值为 100")
    private Integer pageSize = PAGE_SIZE;
}
""",
        "common/exception/ErrorCode.java": """package cn.zorvat.framework.common.exception;

import lombok.Data;

/** 错误码对象 */
@Data
public class ErrorCode {
    /** 错误码 */
    private final Integer code;
    /** 错误提示 */
    private final String msg;

    public ErrorCode(Integer code, String message) { this.code = code; this.msg = message; }
}
""",
        "common/exception/ServiceException.java": """package cn.zorvat.framework.common.exception;

import lombok.Data;
import lombok.EqualsAndHashCode;

/** 业务逻辑异常 Exception */
@Data
@EqualsAndHashCode(callSuper = true)
public final class ServiceException extends RuntimeException {
    private Integer code;
    private String message;

    public ServiceException(ErrorCode errorCode) { this.code = errorCode.getCode(); this.message = errorCode.getMsg(); }
}
""",
        "common/exception/util/ServiceExceptionUtil.java": """package cn.zorvat.framework.common.exception.util;

import cn.zorvat.framework.common.exception.ErrorCode;
import cn.zorvat.framework.common.exception.ServiceException;

/** {@link ServiceException} 工具类 */
public class ServiceExceptionUtil {
    public static ServiceException exception(ErrorCode errorCode) { return new ServiceException(errorCode); }
    public static ServiceException exception(ErrorCode errorCode, Object... params) {
        String message = String.format(errorCode.getMsg().replace("{}", "%s"), params);
        return new ServiceException(new ErrorCode(errorCode.getCode(), message));
    }
}
""",
        "common/exception/enums/GlobalErrorCodeConstants.java": """package cn.zorvat.framework.common.exception.enums;

import cn.zorvat.framework.common.exception.ErrorCode;

/** 全局错误码枚举 0-999 系统异常编码保留 */
public interface GlobalErrorCodeConstants {
    ErrorCode SUCCESS = new ErrorCode(0, "成功");
    ErrorCode BAD_REQUEST = new ErrorCode(400, "请求参数不正确");
    ErrorCode UNAUTHORIZED = new ErrorCode(401, "账号未登录");
    ErrorCode FORBIDDEN = new ErrorCode(403, "没有该操作权限");
    ErrorCode NOT_FOUND = new ErrorCode(404, "请求未找到");
    ErrorCode INTERNAL_SERVER_ERROR = new ErrorCode(500, "系统异常");
}
""",
        "mybatis/core/dataobject/BaseDO.java": """package cn.zorvat.framework.mybatis.core.dataobject;

import com.baomidou.mybatisplus.annotation.FieldFill;
import com.baomidou.mybatisplus.annotation.TableField;
import com.baomidou.mybatisplus.annotation.TableLogic;
import lombok.Data;
import java.io.Serializable;
import java.time.LocalDateTime;

/** 基础实体对象 */
@Data
public abstract class BaseDO implements Serializable {
    /** 创建时间 */
    @TableField(fill = FieldFill.INSERT)
    private LocalDateTime createTime;
    /** 最后更新时间 */
    @TableField(fill = FieldFill.INSERT_UPDATE)
    private LocalDateTime updateTime;
    /** 创建者 */
    @TableField(fill = FieldFill.INSERT, jdbcType = JdbcType.VARCHAR)
    private String creator;
    /** 更新者 */
    @TableField(fill = FieldFill.INSERT_UPDATE, jdbcType = JdbcType.VARCHAR)
    private String updater;
    /** 是否删除 */
    @TableLogic
    private Boolean deleted;
}
""",
        "common/enums/CommonStatusEnum.java": """package cn.zorvat.framework.common.enums;

import lombok.AllArgsConstructor;
import lombok.Getter;

/** 通用状态枚举 */
@Getter
@AllArgsConstructor
public enum CommonStatusEnum {
    ENABLE(0, "开启"),
    DISABLE(1, "关闭");

    private final Integer status;
    private final String name;
}
""",
        "package-info.java": "/** 框架 */\npackage cn.zorvat.framework;\n",
    }
    for rel, text in files.items():
        w.write(f"{base}/{rel}", license_header(rng) + text)


def error_codes(module, resources):
    lines = [f"package cn.zorvat.module.{module}.enums;", "", "import cn.zorvat.framework.common.exception.ErrorCode;",
             "", f"/**\n * {module} 错误码枚举类\n *\n * {module} 系统，使用 1-{MODULE_IDS[module]:03d}-000-000 段\n */",
             "public interface ErrorCodeConstants {", ""]
    for k, (noun, cn) in enumerate(resources):
        base = 1_000_000_000 + MODULE_IDS[module] * 1_000_000 + k * 1000
        c = const(noun)
        lines.append(f"    // ========== {cn} 1-{MODULE_IDS[module]:03d}-{k:03d}-000 ==========")
        for j, (suffix, text) in enumerate([("NOT_EXISTS", "不存在"), ("NAME_DUPLICATE", "名称【{}】已存在"),
                                            ("STATUS_INVALID", "状态不正确"), ("IN_USE", "正在被使用，无法删除")]):
            n = base + j
            digits = f"{n:_}".replace(",", "_")
            lines.append(f'    ErrorCode {c}_{suffix} = new ErrorCode({digits}, "{cn}{text}");')
        lines.append("")
    lines.append("}")
    return "\n".join(lines) + "\n"


def fields(rng, count):
    out = []
    used = set()
    for _ in range(count):
        jt, cn = rng.choice(FIELD_TYPES)
        name = rng.choice(EXTRA_WORDS)
        while name in used:
            name = name + "2"
        used.add(name)
        out.append((jt, name, cn))
    return out


def validation(jt, rng):
    ann = []
    if jt == "String":
        if rng.random() < 0.6:
            ann.append('@NotBlank(message = "不能为空")')
        if rng.random() < 0.5:
            ann.append(f'@Size(min = 1, max = {rng.choice([30, 64, 255, 500])}, message = "长度超出限制")')
        if rng.random() < 0.1:
            ann.append('@Email(message = "邮箱格式不正确")')
        if rng.random() < 0.1:
            ann.append('@Pattern(regexp = "^1[3-9]\\\\d{9}$", message = "手机号格式不正确")')
    elif jt in ("Integer", "Long"):
        if rng.random() < 0.6:
            ann.append('@NotNull(message = "不能为空", groups = {Add.class, Update.class})')
        if rng.random() < 0.4:
            ann.append(f"@Min(value = {rng.choice([0, 1])}, message = \"最小值为 {{value}}\")")
        if rng.random() < 0.3:
            ann.append(f"@Max({rng.choice([99, 999, 9999])})")
        if rng.random() < 0.2:
            ann.append("@InEnum(value = CommonStatusEnum.class, message = \"必须是 {value}\")")
    elif jt.startswith("List"):
        ann.append('@NotEmpty(message = "列表不能为空")')
    elif jt.startswith("java.math"):
        ann.append('@DecimalMin(value = "0.01", inclusive = true)')
        ann.append("@Digits(integer = 10, fraction = 2)")
    return ann


def vo(module, noun, cn, kind, rng, flds):
    res = camel(noun)
    pkg = f"cn.zorvat.module.{module}.controller.admin.{noun.replace('-', '')}.vo"
    parent = " extends PageParam" if kind == "PageReqVO" else ""
    desc = {"SaveReqVO": "新增/修改 Request VO", "RespVO": "Response VO", "PageReqVO": "分页 Request VO"}[kind]
    lines = [f"package {pkg};", "", "import cn.zorvat.framework.common.pojo.PageParam;",
             "import cn.zorvat.framework.common.enums.CommonStatusEnum;",
             "import cn.zorvat.framework.common.validation.InEnum;",
             "import io.swagger.v3.oas.annotations.media.Schema;", "import jakarta.validation.constraints.*;",
             "import lombok.Data;", "import lombok.EqualsAndHashCode;", "import java.time.LocalDateTime;",
             "import java.util.*;", "", f'@Schema(description = "管理后台 - {cn}{desc}")', "@Data"]
    if parent:
        lines.append("@EqualsAndHashCode(callSuper = true)")
    lines.append(f"public class {res}{kind}{parent} {{")
    lines.append("")
    for jt, name, fcn in flds:
        example = rng.choice(["1024", "芋艿", "15601691300", "2024-01-01 00:00:00", "随便", "0"])
        lines.append(f"    /**\n     * {fcn}\n     *\n     * 枚举 {{@link CommonStatusEnum}}, 取值参见字典 {module}_{noun.replace('-', '_')}_{name}\n"
                     f"     * 为空时表示不限制; 修改时需与数据库中的值保持一致\n     */")
        lines.append(f'    @Schema(description = "{cn}{fcn}", requiredMode = Schema.RequiredMode.REQUIRED, '
                     f'example = "{example}")')
        if kind == "SaveReqVO":
            lines.extend("    " + a for a in validation(jt, rng))
        lines.append(f"    private {jt} {name};")
        lines.append("")
    if kind == "SaveReqVO":
        item = res + "Item"
        lines += [f'    @Schema(description = "{cn}明细列表")', "    @Valid", f"    private List<{item}> items;", "",
                  f'    @Schema(description = "{cn}明细")', "    @Data", f"    public static class {item} {{", "",
                  '        @Schema(description = "编号", example = "1")', '        @NotNull(message = "编号不能为空")',
                  "        private Long id;", "", '        @Schema(description = "数量", example = "1")',
                  "        @Min(1) @Max(999)", "        private Integer count;", "", "    }", "",
                  "    /** 新增校验分组 */", "    public interface Add {}", "", "    /** 修改校验分组 */",
                  "    public interface Update {}", ""]
    if kind == "PageReqVO":
        lines += ['    @Schema(description = "创建时间")',
                  '    @DateTimeFormat(pattern = FORMAT_YEAR_MONTH_DAY_HOUR_MINUTE_SECOND)',
                  "    private LocalDateTime[] createTime;", ""]
    lines.append("}")
    return "\n".join(lines) + "\n"


def controller(module, noun, cn, rng):
    res = camel(noun)
    var = lower_camel(noun)
    seg = noun
    pkg = f"cn.zorvat.module.{module}.controller.admin.{noun.replace('-', '')}"
    perm = f"{module}:{noun}"
    out = [f"package {pkg};", "", "import cn.zorvat.framework.common.pojo.CommonResult;",
           "import cn.zorvat.framework.common.pojo.PageParam;", "import cn.zorvat.framework.common.pojo.PageResult;",
           "import cn.zorvat.framework.common.util.object.BeanUtils;", f"import {pkg}.vo.*;",
           f"import cn.zorvat.module.{module}.dal.dataobject.{noun.replace('-', '')}.{res}DO;",
           f"import cn.zorvat.module.{module}.service.{noun.replace('-', '')}.{res}Service;",
           "import io.swagger.v3.oas.annotations.Operation;", "import io.swagger.v3.oas.annotations.Parameter;",
           "import io.swagger.v3.oas.annotations.tags.Tag;", "import jakarta.annotation.Resource;",
           "import jakarta.servlet.http.HttpServletResponse;", "import jakarta.validation.Valid;",
           "import org.springframework.security.access.prepost.PreAuthorize;",
           "import org.springframework.validation.annotation.Validated;",
           "import org.springframework.web.bind.annotation.*;", "import java.io.IOException;", "import java.util.List;",
           "", "import static cn.zorvat.framework.common.pojo.CommonResult.success;", "",
           f"/**\n * 管理后台 - {cn}\n *\n * @author 芋道源码\n */",
           f'@Tag(name = "管理后台 - {cn}")', "@RestController",
           f'@RequestMapping("/{module}/{seg}")' if rng.random() < 0.8 else
           f'@RequestMapping(value = {{"/{module}/{seg}"}}, produces = "application/json")',
           "@Validated", f"public class {res}Controller {{", "", "    @Resource",
           f"    private {res}Service {var}Service;", ""]
    eps = [
        ("PostMapping", '"/create"', f"创建{cn}", "create", f"CommonResult<Long> create{res}(@Valid @RequestBody {res}SaveReqVO createReqVO)",
         f"return success({var}Service.create{res}(createReqVO));"),
        ("PutMapping", '"/update"', f"更新{cn}", "update", f"CommonResult<Boolean> update{res}(@Valid @RequestBody {res}SaveReqVO updateReqVO)",
         f"{var}Service.update{res}(updateReqVO);\n        return success(true);"),
        ("DeleteMapping", '"/delete"', f"删除{cn}", "delete", f'CommonResult<Boolean> delete{res}(@RequestParam("id") Long id)',
         f"{var}Service.delete{res}(id);\n        return success(true);"),
        ("GetMapping", '"/get/{id}"', f"获得{cn}", "query", f'CommonResult<{res}RespVO> get{res}(@PathVariable("id") Long id)',
         f"{res}DO {var} = {var}Service.get{res}(id);\n        return success(BeanUtils.toBean({var}, {res}RespVO.class));"),
        ("GetMapping", '"/page"', f"获得{cn}分页", "query", f"CommonResult<PageResult<{res}RespVO>> get{res}Page(@Valid {res}PageReqVO pageReqVO)",
         f"PageResult<{res}DO> pageResult = {var}Service.get{res}Page(pageReqVO);\n        return success(BeanUtils.toBean(pageResult, {res}RespVO.class));"),
        ("GetMapping", '{"/list-all-simple", "/simple-list"}', f"获取{cn}精简信息列表", None,
         f"CommonResult<List<{res}RespVO>> getSimple{res}List()",
         f"List<{res}DO> list = {var}Service.get{res}List();\n        return success(BeanUtils.toBean(list, {res}RespVO.class));"),
        ("RequestMapping", f'value = "/{{{var}Id}}/items/{{itemId}}", method = RequestMethod.GET', f"获得{cn}明细", "query",
         f'CommonResult<{res}RespVO> get{res}Item(@PathVariable Long {var}Id, @PathVariable(name = "itemId") Long itemId)',
         f"return success(BeanUtils.toBean({var}Service.get{res}({var}Id), {res}RespVO.class));"),
        ("GetMapping", '"/export-excel"', f"导出{cn} Excel", "export",
         f"void export{res}Excel(@Valid {res}PageReqVO pageReqVO, HttpServletResponse response) throws IOException",
         f"pageReqVO.setPageSize(PageParam.PAGE_SIZE_NONE);\n        List<{res}DO> list = {var}Service.get{res}Page(pageReqVO).getList();\n        ExcelUtils.write(response, \"{cn}.xls\", \"数据\", {res}RespVO.class, BeanUtils.toBean(list, {res}RespVO.class));"),
    ]
    for mapping, path, summary, action, sig, body in eps:
        out.append(f"    /**\n     * {summary}\n     *\n     * 说明: 该接口仅供管理后台使用, 需要登录并具备相应的权限;\n"
                   f"     * 返回值统一包装为 {{@link CommonResult}}, 失败时 code 非 0.\n     */")
        out.append(f"    @{mapping}({path})")
        out.append(f'    @Operation(summary = "{summary}")')
        if "delete" in sig.lower() and rng.random() < 0.7:
            out.append('    @Parameter(name = "id", description = "编号", required = true, example = "1024")')
        if action:
            out.append(f'    @PreAuthorize("@ss.hasPermission(\'{perm}:{action}\')")')
        out.append(f"    public {sig} {{")
        out.append(f"        {body}")
        out.append("    }")
        out.append("")
    out.append("}")
    return "\n".join(out) + "\n"


def service(module, noun, cn, rng):
    res = camel(noun)
    pkg = f"cn.zorvat.module.{module}.service.{noun.replace('-', '')}"
    vo = f"cn.zorvat.module.{module}.controller.admin.{noun.replace('-', '')}.vo"
    iface = "\n".join([
        f"package {pkg};", "", "import cn.zorvat.framework.common.pojo.PageResult;", f"import {vo}.*;",
        f"import cn.zorvat.module.{module}.dal.dataobject.{noun.replace('-', '')}.{res}DO;",
        "import jakarta.validation.Valid;", "import java.util.*;", "", f"/**\n * {cn} Service 接口\n */",
        f"public interface {res}Service {{", "",
        f"    /**\n     * 创建{cn}\n     *\n     * @param createReqVO 创建信息\n     * @return 编号\n     */",
        f"    Long create{res}(@Valid {res}SaveReqVO createReqVO);", "",
        f"    /** 更新{cn} */", f"    void update{res}(@Valid {res}SaveReqVO updateReqVO);", "",
        f"    /** 删除{cn} */", f"    void delete{res}(Long id);", "",
        f"    /** 获得{cn} */", f"    {res}DO get{res}(Long id);", "",
        f"    /** 获得{cn}列表 */", f"    List<{res}DO> get{res}List();", "",
        f"    /** 获得{cn}分页 */", f"    PageResult<{res}DO> get{res}Page({res}PageReqVO pageReqVO);", "", "}", ""])
    c = const(noun)
    var = lower_camel(noun)
    util_style = rng.random() < 0.3
    throw = (lambda code, *args: f"throw ServiceExceptionUtil.exception({code}{''.join(', ' + a for a in args)});"
             if util_style else f"throw exception({code}{''.join(', ' + a for a in args)});")
    imports = [f"package {pkg};", "", "import cn.zorvat.framework.common.pojo.PageResult;",
               "import cn.zorvat.framework.common.util.object.BeanUtils;", f"import {vo}.*;",
               f"import cn.zorvat.module.{module}.dal.dataobject.{noun.replace('-', '')}.{res}DO;",
               f"import cn.zorvat.module.{module}.dal.mysql.{noun.replace('-', '')}.{res}Mapper;",
               "import org.springframework.stereotype.Service;",
               "import org.springframework.transaction.annotation.Transactional;",
               "import org.springframework.validation.annotation.Validated;", "import jakarta.annotation.Resource;",
               "import java.util.*;", ""]
    if util_style:
        imports += ["import cn.zorvat.framework.common.exception.util.ServiceExceptionUtil;",
                    f"import cn.zorvat.module.{module}.enums.ErrorCodeConstants;", ""]
        code = lambda s: f"ErrorCodeConstants.{c}_{s}"  # noqa: E731
    else:
        imports += ["import static cn.zorvat.framework.common.exception.util.ServiceExceptionUtil.exception;",
                    f"import static cn.zorvat.module.{module}.enums.ErrorCodeConstants.*;", ""]
        code = lambda s: f"{c}_{s}"  # noqa: E731
    impl = imports + [
        f"/**\n * {cn} Service 实现类\n *\n * @author 芋道源码\n */", "@Service", "@Validated",
        f"public class {res}ServiceImpl implements {res}Service {{", "", "    @Resource",
        f"    private {res}Mapper {var}Mapper;", "",
        "    @Override", "    @Transactional(rollbackFor = Exception.class)",
        f"    public Long create{res}({res}SaveReqVO createReqVO) {{",
        "        // 校验名称是否唯一", f"        validate{res}NameUnique(null, createReqVO.getName());",
        "        // 插入", f"        {res}DO {var} = BeanUtils.toBean(createReqVO, {res}DO.class);",
        f"        {var}Mapper.insert({var});", f"        return {var}.getId();", "    }", "",
        "    @Override", f"    public void update{res}({res}SaveReqVO updateReqVO) {{",
        "        // 校验存在", f"        validate{res}Exists(updateReqVO.getId());",
        f"        validate{res}NameUnique(updateReqVO.getId(), updateReqVO.getName());",
        f"        {var}Mapper.updateById(BeanUtils.toBean(updateReqVO, {res}DO.class));", "    }", "",
        "    @Override", f"    public void delete{res}(Long id) {{", f"        validate{res}Exists(id);",
        f"        if ({var}Mapper.selectCountByParentId(id) > 0) {{", f"            {throw(code('IN_USE'))}",
        "        }", f"        {var}Mapper.deleteById(id);", "    }", "",
        f"    private void validate{res}Exists(Long id) {{", f"        if ({var}Mapper.selectById(id) == null) {{",
        f"            {throw(code('NOT_EXISTS'))}", "        }", "    }", "",
        f"    private void validate{res}NameUnique(Long id, String name) {{",
        f"        {res}DO {var} = {var}Mapper.selectByName(name);", f"        if ({var} == null) {{",
        "            return;", "        }", "        // 如果 id 为空，说明不用比较是否为相同 id 的记录",
        f"        if (id == null || !{var}.getId().equals(id)) {{", f"            {throw(code('NAME_DUPLICATE'), 'name')}",
        "        }", "    }", "",
        "    @Override", f"    public {res}DO get{res}(Long id) {{", f"        return {var}Mapper.selectById(id);", "    }", "",
        "    @Override", f"    public List<{res}DO> get{res}List() {{",
        f"        return {var}Mapper.selectList({res}DO::getStatus, 0);", "    }", "",
        "    @Override", f"    public PageResult<{res}DO> get{res}Page({res}PageReqVO pageReqVO) {{",
        f'        String tip = "状态 {{}} 不合法, 例如 \\"{{\\" 或 \'}}\'";',
        f"        return {var}Mapper.selectPage(pageReqVO);", "    }", "", "}", ""]
    return iface, "\n".join(impl)


def data_object(module, noun, cn, rng, flds):
    res = camel(noun)
    table = f"{module}_{noun.replace('-', '_')}"
    lines = [f"package cn.zorvat.module.{module}.dal.dataobject.{noun.replace('-', '')};", "",
             "import cn.zorvat.framework.mybatis.core.dataobject.BaseDO;", "import com.baomidou.mybatisplus.annotation.*;",
             "import lombok.*;", "import java.time.LocalDateTime;", "import java.util.*;", "",
             f"/**\n * {cn} DO\n *\n * @author 芋道源码\n */", f'@TableName("{table}")', f'@KeySequence("{table}_seq")',
             "@Data", "@EqualsAndHashCode(callSuper = true)", "@ToString(callSuper = true)", "@Builder",
             "@NoArgsConstructor", "@AllArgsConstructor", f"public class {res}DO extends BaseDO {{", "",
             "    /** 编号 */", "    @TableId", "    private Long id;"]
    for jt, name, fcn in flds:
        lines += ["", f"    /**\n     * {fcn}\n     */", f"    private {jt} {name};"]
    lines += ["", "}", ""]
    mapper = "\n".join([
        f"package cn.zorvat.module.{module}.dal.mysql.{noun.replace('-', '')};", "",
        "import cn.zorvat.framework.mybatis.core.mapper.BaseMapperX;",
        f"import cn.zorvat.module.{module}.dal.dataobject.{noun.replace('-', '')}.{res}DO;",
        "import org.apache.ibatis.annotations.Mapper;", "", f"/** {cn} Mapper */", "@Mapper",
        f"public interface {res}Mapper extends BaseMapperX<{res}DO> {{", "",
        f"    default {res}DO selectByName(String name) {{ return selectOne({res}DO::getName, name); }}", "", "}", ""])
    return "\n".join(lines), mapper


def status_enum(module, noun, cn):
    res = camel(noun)
    return "\n".join([
        f"package cn.zorvat.module.{module}.enums.{noun.replace('-', '')};", "", "import lombok.AllArgsConstructor;",
        "import lombok.Getter;", "import java.util.Arrays;", "", f"/**\n * {cn}状态枚举\n */", "@Getter",
        "@AllArgsConstructor", f"public enum {res}StatusEnum implements IntArrayValuable {{", "",
        '    WAITING(0, "待处理"),', '    PROCESSING(10, "处理中"),', '    SUCCESS(20, "成功"),',
        '    FAILURE(30, "失败");', "",
        f"    public static final int[] ARRAYS = Arrays.stream(values()).mapToInt({res}StatusEnum::getStatus).toArray();",
        "", "    /** 状态 */", "    private final Integer status;", "    /** 状态名 */", "    private final String name;",
        "", "    @Override", "    public int[] array() { return ARRAYS; }", "", "}", ""])


def generate(out_dir, resources=540, seed=1):
    rng = random.Random(seed)
    w = Writer(out_dir, rng)
    framework(w, rng)
    per_module = {m: [] for m in MODULES}
    for k in range(resources):
        module = MODULES[k % len(MODULES)]
        noun = NOUNS[rng.randrange(len(NOUNS))]
        # Nouns repeat across modules (same simple names), never within one.
        while noun in [n for n, _ in per_module[module]]:
            noun = NOUNS[rng.randrange(len(NOUNS))] + rng.choice(["", "-ext", "-record", "-v2"])
        per_module[module].append((noun, rng.choice(CN)))
    for module, items in per_module.items():
        root = f"zorvat-module-{module}/src/main/java/cn/zorvat/module/{module}"
        w.write(f"{root}/enums/ErrorCodeConstants.java", license_header(rng) + error_codes(module, items))
        w.write(f"{root}/package-info.java", f"/**\n * {module} 模块\n */\npackage cn.zorvat.module.{module};\n")
        for noun, cn in items:
            res = camel(noun)
            d = noun.replace("-", "")
            flds = fields(rng, rng.randrange(6, 16))
            w.write(f"{root}/controller/admin/{d}/{res}Controller.java", license_header(rng) + controller(module, noun, cn, rng))
            for kind in ("SaveReqVO", "RespVO", "PageReqVO"):
                w.write(f"{root}/controller/admin/{d}/vo/{res}{kind}.java", license_header(rng) + vo(module, noun, cn, kind, rng, flds))
            iface, impl = service(module, noun, cn, rng)
            w.write(f"{root}/service/{d}/{res}Service.java", license_header(rng) + iface)
            w.write(f"{root}/service/{d}/{res}ServiceImpl.java", license_header(rng) + impl)
            do, mapper = data_object(module, noun, cn, rng, flds)
            w.write(f"{root}/dal/dataobject/{d}/{res}DO.java", license_header(rng) + do)
            w.write(f"{root}/dal/mysql/{d}/{res}Mapper.java", license_header(rng) + mapper)
            w.write(f"{root}/enums/{d}/{res}StatusEnum.java", license_header(rng) + status_enum(module, noun, cn))
        # Trees the scans must never enter.
        w.write(f"zorvat-module-{module}/src/test/java/cn/zorvat/module/{module}/SmokeTest.java",
                "class SmokeTest { void t() {} }\n")
        w.write(f"zorvat-module-{module}/target/generated-sources/annotations/Gen{module}.java",
                f"public class Gen{module} {{}}\n")
    return w.files, w.bytes


def big_controller(out_dir, size):
    """One controller of about `size` bytes (a few hundred bytes per endpoint; 5 MB
    is about 21,000), with the service it calls and the error codes both throw.
    Returns the number of endpoints."""
    base = Path(out_dir) / "src/main/java/cn/zorvat/big"
    (base / "controller").mkdir(parents=True, exist_ok=True)
    (base / "service").mkdir(parents=True, exist_ok=True)
    (base / "enums").mkdir(parents=True, exist_ok=True)
    codes = [f"    ErrorCode BIG_{k} = new ErrorCode({1_009_000_000 + k}, \"code {k}\");" for k in range(64)]
    (base / "enums/ErrorCodeConstants.java").write_text(
        "package cn.zorvat.big.enums;\n\npublic interface ErrorCodeConstants {\n" + "\n".join(codes) + "\n}\n",
        encoding="utf-8")
    (base / "service/BigService.java").write_text(
        "package cn.zorvat.big.service;\npublic interface BigService { void check(Long id); }\n", encoding="utf-8")
    (base / "service/BigServiceImpl.java").write_text(
        "package cn.zorvat.big.service;\n\nimport static cn.zorvat.big.enums.ErrorCodeConstants.*;\n\n"
        "public class BigServiceImpl implements BigService {\n"
        "    public void check(Long id) { if (id == null) throw exception(BIG_0); }\n}\n", encoding="utf-8")
    head = ("package cn.zorvat.big.controller;\n\nimport cn.zorvat.big.service.BigService;\n"
            "import static cn.zorvat.big.enums.ErrorCodeConstants.*;\n\n@RestController\n"
            "@RequestMapping(\"/big\")\npublic class BigController {\n\n    @Resource\n"
            "    private BigService bigService;\n\n")
    parts, total, k = [head], len(head), 0
    while total < size:
        method = (f"    @GetMapping(\"/item{k}/{{id}}\")\n    @Operation(summary = \"item {k}\")\n"
                  f"    public CommonResult<Long> item{k}(@PathVariable(\"id\") Long id) {{\n"
                  f"        bigService.check(id);\n        if (id < {k}) throw exception(BIG_{k % 64});\n"
                  f"        return success(id);\n    }}\n\n")
        parts.append(method)
        total += len(method.encode("utf-8"))
        k += 1
    parts.append("}\n")
    (base / "controller/BigController.java").write_text("".join(parts), encoding="utf-8")
    return k


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--resources", type=int, default=540)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    files, size = generate(args.out_dir, args.resources, args.seed)
    print(f"{files} files, {size / 1e6:.1f} MB in {args.out_dir}")


if __name__ == "__main__":
    main()
