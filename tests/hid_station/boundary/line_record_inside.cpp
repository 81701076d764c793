// Planted: the line reaching inside the record, to its statement runner. The build must refuse it.
#include "record/database/runner.h"
