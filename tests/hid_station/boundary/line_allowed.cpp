// What the line may include, compiled as the line is: the walls refuse only what they must.
#include "common/clock.h"
#include "keys/seal.h"
#include "record/store.h"
#include "station_args.h"

int line_allowed() {
    return SCHEMA_VERSION + POOL_KEY_SIZE + TIME_STAMP_SIZE;
}
