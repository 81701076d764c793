// Stands in for libpq's header where a part of the station may not speak SQL: only the record's
// database part (hid_station/record/database/) runs statements.
#error "SQL outside the record's database part: ask the record (record/store.h) instead"
