// Planted: the record touching secrets itself. The build must refuse it.
#include <sodium.h>
