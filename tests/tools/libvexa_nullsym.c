/*
 * A client library whose entry points resolve to a null address: the loader
 * finds the names and reports no error, yet there is nothing to call. GNU
 * indirect functions make that possible with an ordinary loader.
 */
#include <stdbool.h>
#include <stddef.h>

typedef bool (*focus_win_id_fn)(int display_id);
typedef int (*update_display_size_fn)(int displayId, int width, int height);

static focus_win_id_fn resolve_focus_win_id(void)
{
    return NULL;
}

static update_display_size_fn resolve_update_display_size(void)
{
    return NULL;
}

__attribute__((visibility("default"), ifunc("resolve_focus_win_id")))
bool focus_win_id(int display_id);

__attribute__((visibility("default"), ifunc("resolve_update_display_size")))
int update_display_size(int displayId, int width, int height);
