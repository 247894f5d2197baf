/* A watch on every C function by which native code reaches a module by its
 * name: the import functions, the module table (PyImport_GetModuleDict,
 * PyImport_GetModule, sys.modules through PySys_GetObject or getattr).
 * watch_install() points the import slots (GOT entries) of every loaded
 * library whose path starts with a prefix at the wrappers below, so a call
 * made by those libraries, and only by them, passes through the watch, however
 * the interpreter is linked. While the watch is on, each use is logged.
 * tests/integration/test_calls_import_nothing.py builds and loads it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef void PyObject;

/* Logging happens only while this is nonzero. watch_set changes it, and every wrapper calls the
   real function whether it is set or not. */
static int g_on;
/* Counts every logged use, including uses after the log is full. With 300 uses, watch_count
   returns 300 but only entries 0 to 255 hold text. */
static int g_count;
/* Each entry holds up to 199 characters plus the terminator; snprintf cuts a longer "fn(name)"
   short. Entries never written stay empty strings because the array is static. */
static char g_log[256][200];

/* Filled by watch_install through dlsym. While it is null, text() and PyObject_GetAttr_w log no
   names. */
static const char* (*g_utf8)(PyObject*);
static void* g_str_type;  /* PyUnicode_Type: only an exact str name is read */

/* The counter grows even when the entry is dropped, so a full log still reports how many uses
   there were. */
static void note(const char* fn, const char* name) {
    if (!g_on) return;
    if (g_count < 256) snprintf(g_log[g_count], sizeof g_log[0], "%s(%s)", fn, name ? name : "");
    g_count++;
}

/* Gives "?" for a null object, before install, or when the conversion returns null, so note never
   formats a null pointer. */
static const char* text(PyObject* o) {
    if (!o || !g_utf8) return "?";
    const char* s = g_utf8(o);
    return s ? s : "?";
}

/* An exact match only: "modules" passes, while a null name or "modules2" does not. */
static int is_table(const char* name) { return name && strcmp(name, "modules") == 0; }

/* Gives real_X the same type as X_w by taking the wrapper's address. That is why every wrapper is
   declared before the REAL lines. */
#define REAL(name) static __typeof__(&name##_w) real_##name;

/* Wrappers: same signatures, logged, then the interpreter's own function. */
static PyObject* PyImport_GetModuleDict_w(void);
static PyObject* PyImport_GetModule_w(PyObject*);
static PyObject* PyImport_Import_w(PyObject*);
static PyObject* PyImport_ImportModule_w(const char*);
static PyObject* PyImport_ImportModuleNoBlock_w(const char*);
static PyObject* PyImport_ImportModuleLevel_w(const char*, PyObject*, PyObject*, PyObject*, int);
static PyObject* PyImport_ImportModuleLevelObject_w(PyObject*, PyObject*, PyObject*, PyObject*, int);
static PyObject* PyImport_AddModule_w(const char*);
static PyObject* PyImport_AddModuleObject_w(PyObject*);
static PyObject* PyImport_AddModuleRef_w(const char*);
static PyObject* PyImport_ReloadModule_w(PyObject*);
static PyObject* PyImport_ImportModuleAttr_w(PyObject*, PyObject*);
static PyObject* PyImport_ImportModuleAttrString_w(const char*, const char*);
static PyObject* PyImport_GetImporter_w(PyObject*);
static PyObject* PySys_GetObject_w(const char*);
static PyObject* PySys_GetAttrString_w(const char*);
static int PySys_GetOptionalAttrString_w(const char*, PyObject**);
static PyObject* PyObject_GetAttrString_w(PyObject*, const char*);
static PyObject* PyObject_GetAttr_w(PyObject*, PyObject*);

REAL(PyImport_GetModuleDict)
REAL(PyImport_GetModule)
REAL(PyImport_Import)
REAL(PyImport_ImportModule)
REAL(PyImport_ImportModuleNoBlock)
REAL(PyImport_ImportModuleLevel)
REAL(PyImport_ImportModuleLevelObject)
REAL(PyImport_AddModule)
REAL(PyImport_AddModuleObject)
REAL(PyImport_AddModuleRef)
REAL(PyImport_ReloadModule)
REAL(PyImport_ImportModuleAttr)
REAL(PyImport_ImportModuleAttrString)
REAL(PyImport_GetImporter)
REAL(PySys_GetObject)
REAL(PySys_GetAttrString)
REAL(PySys_GetOptionalAttrString)
REAL(PyObject_GetAttrString)
REAL(PyObject_GetAttr)

static PyObject* PyImport_GetModuleDict_w(void) { note("PyImport_GetModuleDict", 0); return real_PyImport_GetModuleDict(); }
static PyObject* PyImport_GetModule_w(PyObject* n) { note("PyImport_GetModule", text(n)); return real_PyImport_GetModule(n); }
static PyObject* PyImport_Import_w(PyObject* n) { note("PyImport_Import", text(n)); return real_PyImport_Import(n); }
static PyObject* PyImport_ImportModule_w(const char* n) { note("PyImport_ImportModule", n); return real_PyImport_ImportModule(n); }
static PyObject* PyImport_ImportModuleNoBlock_w(const char* n) { note("PyImport_ImportModuleNoBlock", n); return real_PyImport_ImportModuleNoBlock(n); }
static PyObject* PyImport_ImportModuleLevel_w(const char* n, PyObject* g, PyObject* l, PyObject* f, int v) {
    note("PyImport_ImportModuleLevel", n);
    return real_PyImport_ImportModuleLevel(n, g, l, f, v);
}
static PyObject* PyImport_ImportModuleLevelObject_w(PyObject* n, PyObject* g, PyObject* l, PyObject* f, int v) {
    note("PyImport_ImportModuleLevelObject", text(n));
    return real_PyImport_ImportModuleLevelObject(n, g, l, f, v);
}
static PyObject* PyImport_AddModule_w(const char* n) { note("PyImport_AddModule", n); return real_PyImport_AddModule(n); }
static PyObject* PyImport_AddModuleObject_w(PyObject* n) { note("PyImport_AddModuleObject", text(n)); return real_PyImport_AddModuleObject(n); }
static PyObject* PyImport_AddModuleRef_w(const char* n) { note("PyImport_AddModuleRef", n); return real_PyImport_AddModuleRef(n); }
/* The argument is a module object, not a name, so the entry has an empty name. */
static PyObject* PyImport_ReloadModule_w(PyObject* m) { note("PyImport_ReloadModule", 0); return real_PyImport_ReloadModule(m); }
static PyObject* PyImport_ImportModuleAttr_w(PyObject* n, PyObject* a) { note("PyImport_ImportModuleAttr", text(n)); return real_PyImport_ImportModuleAttr(n, a); }
static PyObject* PyImport_ImportModuleAttrString_w(const char* n, const char* a) {
    note("PyImport_ImportModuleAttrString", n);
    return real_PyImport_ImportModuleAttrString(n, a);
}
/* The path object is not turned into text, so this entry also has an empty name. */
static PyObject* PyImport_GetImporter_w(PyObject* p) { note("PyImport_GetImporter", 0); return real_PyImport_GetImporter(p); }
/* Other sys lookups pass through unlogged; only a lookup of the module table is recorded. */
static PyObject* PySys_GetObject_w(const char* n) {
    if (is_table(n)) note("PySys_GetObject", n);
    return real_PySys_GetObject(n);
}
static PyObject* PySys_GetAttrString_w(const char* n) {
    if (is_table(n)) note("PySys_GetAttrString", n);
    return real_PySys_GetAttrString(n);
}
static int PySys_GetOptionalAttrString_w(const char* n, PyObject** r) {
    if (is_table(n)) note("PySys_GetOptionalAttrString", n);
    return real_PySys_GetOptionalAttrString(n, r);
}
static PyObject* PyObject_GetAttrString_w(PyObject* o, const char* n) {
    if (is_table(n)) note("PyObject_GetAttrString", n);
    return real_PyObject_GetAttrString(o, n);
}
static PyObject* PyObject_GetAttr_w(PyObject* o, PyObject* n) {
    /* Checks g_on first, so attribute lookups made while the watch is off skip the conversion. The
       object's second pointer-sized word is taken as its type pointer, and only an object whose
       type is exactly PyUnicode_Type is converted. */
    if (g_on && g_utf8 && n && ((void**)n)[1] == g_str_type) {
        const char* s = g_utf8(n);
        if (s && is_table(s)) note("PyObject_GetAttr", s);
    }
    return real_PyObject_GetAttr(o, n);
}

/* Links one import name to its wrapper and to the real_ variable that watch_install fills.
   patch_relocs matches relocation symbol names against name. */
struct hook {
    const char* name;
    void* wrapper;
    void** real;
};

/* #name turns the macro argument into the exact symbol string looked up both by dlsym and in the
   relocation tables. */
#define HOOK(name) {#name, (void*)name##_w, (void**)&real_##name}
static struct hook g_hooks[] = {
    HOOK(PyImport_GetModuleDict),        HOOK(PyImport_GetModule),          HOOK(PyImport_Import),
    HOOK(PyImport_ImportModule),         HOOK(PyImport_ImportModuleNoBlock), HOOK(PyImport_ImportModuleLevel),
    HOOK(PyImport_ImportModuleLevelObject), HOOK(PyImport_AddModule),       HOOK(PyImport_AddModuleObject),
    HOOK(PyImport_AddModuleRef),         HOOK(PyImport_ReloadModule),       HOOK(PyImport_ImportModuleAttr),
    HOOK(PyImport_ImportModuleAttrString), HOOK(PyImport_GetImporter),      HOOK(PySys_GetObject),
    HOOK(PySys_GetAttrString),           HOOK(PySys_GetOptionalAttrString), HOOK(PyObject_GetAttrString),
    HOOK(PyObject_GetAttr),
};
#define NHOOKS (sizeof g_hooks / sizeof g_hooks[0])

/* Only read during the dl_iterate_phdr walk inside watch_install. */
static const char* g_prefix;
static const char* g_self;
static int g_patched;

/* A dynamic-section address may hold an offset from the load base or an address that is already
   relocated. A value below the base is taken as an offset: with base 0x7f0000000000, 0x3a0 becomes
   0x7f00000003a0. */
static uintptr_t absolute(uintptr_t base, uintptr_t p) { return p < base ? base + p : p; }

/* Makes the slot's pages writable before the store, since an import slot can lie on a read-only
   page. With 4096-byte pages and an 8-byte slot at 0x1ffc, start is 0x1000 and end is 0x2000, so
   the length 0x2000 covers both pages the slot touches. */
static void patch_slot(uintptr_t slot, void* to) {
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t start = slot & ~(uintptr_t)(page - 1);
    uintptr_t end = (slot + sizeof(void*) - 1) & ~(uintptr_t)(page - 1);
    mprotect((void*)start, end - start + (size_t)page, PROT_READ | PROT_WRITE);
    *(void**)slot = to;
    /* Counts writes, not functions. A library that imports one hooked function through both a PLT
       and a data relocation adds two. */
    g_patched++;
}

/* rela selects the entry layout: Rela entries carry an addend and are larger. The loop stops
   before a trailing partial entry. */
static void patch_relocs(uintptr_t base, const ElfW(Sym)* symtab, const char* strtab, uintptr_t rel, size_t size,
                         int rela) {
    size_t step = rela ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
    for (size_t off = 0; off + step <= size; off += step) {
        uintptr_t r_offset;
        uint64_t info;
        if (rela) {
            const ElfW(Rela)* r = (const ElfW(Rela)*)(rel + off);
            r_offset = r->r_offset, info = r->r_info;
        } else {
            const ElfW(Rel)* r = (const ElfW(Rel)*)(rel + off);
            r_offset = r->r_offset, info = r->r_info;
        }
        size_t sym = ELF64_R_SYM(info);
        /* Index 0 names no symbol. A defined symbol is the library's own function, so only slots
           bound to imports are redirected. */
        if (!sym || symtab[sym].st_shndx != SHN_UNDEF) continue;  /* imports only */
        const char* name = strtab + symtab[sym].st_name;
        for (size_t i = 0; i < NHOOKS; i++)
            if (*g_hooks[i].real && strcmp(name, g_hooks[i].name) == 0) patch_slot(base + r_offset, g_hooks[i].wrapper);
    }
}

/* Returns 0 for every object so that dl_iterate_phdr goes on to the next loaded object. */
static int each_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size, (void)data;
    const char* path = info->dlpi_name;
    /* The main program is reported with an empty name and is never patched. */
    if (!path || !*path) return 0;
    /* A plain prefix test, so "/a/b" also selects "/a/bc/x.so". The self path must match exactly. */
    if (strncmp(path, g_prefix, strlen(g_prefix)) != 0 && strcmp(path, g_self) != 0) return 0;
    uintptr_t base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const ElfW(Dyn)* dyn = (const ElfW(Dyn)*)(base + info->dlpi_phdr[i].p_vaddr);
        const ElfW(Sym)* symtab = 0;
        const char* strtab = 0;
        uintptr_t jmprel = 0, rela = 0, rel = 0;
        size_t jmpsz = 0, relasz = 0, relsz = 0;
        /* Without DT_PLTREL the PLT table is read as Rela entries. */
        int pltrela = 1;
        for (; dyn->d_tag != DT_NULL; dyn++) {
            switch (dyn->d_tag) {
                case DT_SYMTAB: symtab = (const ElfW(Sym)*)absolute(base, dyn->d_un.d_ptr); break;
                case DT_STRTAB: strtab = (const char*)absolute(base, dyn->d_un.d_ptr); break;
                case DT_JMPREL: jmprel = absolute(base, dyn->d_un.d_ptr); break;
                case DT_PLTRELSZ: jmpsz = dyn->d_un.d_val; break;
                case DT_PLTREL: pltrela = dyn->d_un.d_val == DT_RELA; break;
                case DT_RELA: rela = absolute(base, dyn->d_un.d_ptr); break;
                case DT_RELASZ: relasz = dyn->d_un.d_val; break;
                case DT_REL: rel = absolute(base, dyn->d_un.d_ptr); break;
                case DT_RELSZ: relsz = dyn->d_un.d_val; break;
            }
        }
        /* Without both tables the symbol names cannot be read, so this object is skipped. */
        if (!symtab || !strtab) continue;
        /* Walks the PLT relocations, then the data relocations, so hooked functions imported as
           data pointers are caught too. */
        if (jmprel) patch_relocs(base, symtab, strtab, jmprel, jmpsz, pltrela);
        if (rela) patch_relocs(base, symtab, strtab, rela, relasz, 1);
        if (rel) patch_relocs(base, symtab, strtab, rel, relsz, 0);
    }
    return 0;
}

/* Points the slots of the libraries under `prefix` (and of this library, for
 * watch_probe) at the wrappers; returns how many slots it changed. */
int watch_install(const char* prefix, const char* self) {
    g_utf8 = (const char* (*)(PyObject*))dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8");
    g_str_type = dlsym(RTLD_DEFAULT, "PyUnicode_Type");
    /* Runs before the walk because patch_relocs skips hooks whose real pointer is still null. */
    for (size_t i = 0; i < NHOOKS; i++) *g_hooks[i].real = dlsym(RTLD_DEFAULT, g_hooks[i].name);
    g_prefix = prefix;
    g_self = self;
    /* Reset so the result counts only this call's writes. */
    g_patched = 0;
    dl_iterate_phdr(each_object, 0);
    return g_patched;
}

/* Turning the watch on again does not clear the log; entries and the count keep growing. */
void watch_set(int on) { g_on = on; }
int watch_count(void) { return g_count; }
/* Indexes from 256 up, which hold no stored text, give "...". */
const char* watch_entry(int i) { return i < 256 ? g_log[i] : "..."; }

/* Native code reaching modules by name, through this library's own slots:
 * what the watch must see. */
extern PyObject* PyImport_GetModuleDict(void);
/* Declared here so the calls in watch_probe go through this library's own import slots. They pass
   through the watch only if watch_install was given this library's path as self. */
extern PyObject* PySys_GetObject(const char*);
extern PyObject* PyImport_ImportModule(const char*);
extern void Py_DecRef(PyObject*);

/* With the watch on, this should log "PyImport_GetModuleDict()", "PySys_GetObject(modules)" and
   "PyImport_ImportModule(os)" in that order. */
void watch_probe(void) {
    PyImport_GetModuleDict();
    PySys_GetObject("modules");
    PyObject* m = PyImport_ImportModule("os");
    /* Releases the new reference that PyImport_ImportModule returns. Py_DecRef has no hook, so it
       adds no entry. */
    if (m) Py_DecRef(m);
}
