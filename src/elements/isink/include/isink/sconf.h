// Section configuration files: named sections ("[name]") of "key = value"
// lines, read whole into a list in file order.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A key and its value (both allocated, never null), in file order.
typedef struct sconf_field {
    char *key;
    char *value;
    struct sconf_field *next;
} sconf_field;

// A section with a name (allocated, never null) and at least one field.
typedef struct sconf_section {
    char *name;
    sconf_field *fields;
    struct sconf_section *next;
} sconf_section;

// Reads every complete section of the file (a fixed device path resolves
// under the platform root). Null when the file cannot be opened or holds no
// section with a name and a field.
sconf_section *sconf_get_css_from_file(const char *path);
// Value of the first field whose key equals key exactly, or null. copy 0
// gives the field's own text (valid until the list is freed); otherwise an
// allocated copy that the caller frees.
char *sconf_cs_get_field(sconf_section *cs, const char *key, int copy);
// The section's name, borrowed or copied as above.
char *sconf_cs_get_name(sconf_section *cs, int copy);
// Frees the whole list from cs on.
void sconf_free_cs(sconf_section *cs);

#ifdef __cplusplus
}
#endif
