// Planted: the keys reaching into the record. The build must refuse it.
#include "record/store.h"
