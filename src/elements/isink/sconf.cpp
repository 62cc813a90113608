// Section configuration reader: "[name]" headers and "key = value" lines,
// "#" remarks, double-quoted tokens.
#include "isink/sconf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/device.h"

namespace {

// One file read in progress.
struct sconf_reader {
    FILE *fp;
    int reuse;       // 1 while line must be parsed again by the next section
    char line[200];  // a longer line continues as the next one
};

void free_fields(sconf_field *f) {
    while (f) {
        sconf_field *next = f->next;
        free(f->key);
        free(f->value);
        free(f);
        f = next;
    }
}

// Cuts the first token out of text (the buffer is written: the character
// that ends the token becomes a NUL). Returns an allocated copy, or null
// for no token or an empty one.
char *_adjust_str(char *text) {
    char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n') return nullptr;
    char *start, *end;
    if (*p == '"') {
        start = ++p;
        while (*p && *p != '"' && *p != '\n') ++p;
        if (*p != '"') return nullptr;  // no closing quote on this line
        end = p;
    } else {
        start = p;
        while (*p && *p != ' ' && *p != '\n' && *p != '#') ++p;
        end = p;
    }
    *end = '\0';
    if (end == start) return nullptr;
    return strdup(start);
}

// Appends key = value to cs; a missing half drops the other.
void add_field(sconf_section *cs, char *key, char *value) {
    sconf_field *f = key && value ? static_cast<sconf_field *>(malloc(sizeof *f)) : nullptr;
    if (!f) {
        free(key);
        free(value);
        return;
    }
    f->key = key;
    f->value = value;
    f->next = nullptr;
    sconf_field **tail = &cs->fields;
    while (*tail) tail = &(*tail)->next;
    *tail = f;
}

// Reads up to the next complete section (a name and at least one field).
// Null at the end of the file.
sconf_section *_sconf_get_next_section(sconf_reader *rd) {
    for (;;) {
        sconf_section cs = {nullptr, nullptr, nullptr};
        bool eof = false;
        for (;;) {
            if (!rd->reuse && !fgets(rd->line, sizeof rd->line, rd->fp)) {
                eof = true;
                break;
            }
            rd->reuse = 1;
            char *p = rd->line;
            while (*p && *p != '\n' && *p != '#' && *p != '=' && *p != '[') ++p;
            if (*p == '=') {
                if (cs.name) {
                    *p = '\0';
                    char *key = _adjust_str(rd->line);
                    add_field(&cs, key, _adjust_str(p + 1));
                }
            } else if (*p == '[') {
                if (cs.name) break;  // this header starts the next section
                if (char *close = strchr(p + 1, ']')) {
                    *close = '\0';
                    cs.name = _adjust_str(p + 1);
                }
            }
            rd->reuse = 0;  // the line is done
        }
        sconf_section *out = nullptr;
        if (cs.name && cs.fields && (out = static_cast<sconf_section *>(malloc(sizeof *out)))) {
            *out = cs;
            return out;
        }
        free(cs.name);
        free_fields(cs.fields);
        if (eof) return nullptr;
    }
}

char *give(char *text, int copy) { return copy && text ? strdup(text) : text; }

}  // namespace

extern "C" {

sconf_section *sconf_get_css_from_file(const char *path) {
    sconf_reader rd;
    rd.fp = path ? dev_fopen(path, "r") : nullptr;
    if (!rd.fp) return nullptr;
    rd.reuse = 0;
    rd.line[0] = '\0';
    sconf_section *first = nullptr, **tail = &first;
    while (sconf_section *cs = _sconf_get_next_section(&rd)) {
        *tail = cs;
        tail = &cs->next;
    }
    fclose(rd.fp);
    return first;
}

char *sconf_cs_get_field(sconf_section *cs, const char *key, int copy) {
    if (!cs || !key) return nullptr;
    for (sconf_field *f = cs->fields; f; f = f->next)
        if (strcmp(f->key, key) == 0) return give(f->value, copy);
    return nullptr;
}

char *sconf_cs_get_name(sconf_section *cs, int copy) { return cs ? give(cs->name, copy) : nullptr; }

void sconf_free_cs(sconf_section *cs) {
    while (cs) {
        sconf_section *next = cs->next;
        free(cs->name);
        free_fields(cs->fields);
        free(cs);
        cs = next;
    }
}

}  // extern "C"
