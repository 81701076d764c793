// Planted: the line speaking SQL to PostgreSQL. The build must refuse it.
#include <libpq-fe.h>
