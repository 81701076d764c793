// Planted: the line speaking SQL. The build must refuse it.
#include <sqlite3.h>
