/* The table of exported functions, run from C. */
#ifndef VT_EXPORT_TABLE_H
#define VT_EXPORT_TABLE_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills names with the functions the table drives (at most cap); returns
 * how many it drives. */
size_t vt_export_table_names(const char** names, size_t cap);
/* Runs every row with handles made for it; files go into dir. Returns the
 * number of failures, each described by a line in report. */
int vt_run_export_table(const char* dir, char* report, size_t cap);

#ifdef __cplusplus
}
#endif
#endif
