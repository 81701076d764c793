#include "record/journal/signed_export.h"

#include "messages.h"

#include <cerrno>
#include <cstring>
#include <jansson.h>

namespace {

std::string string_of(json_t *object, const char *name) {
    const char *value = json_string_value(json_object_get(object, name));
    return value != nullptr ? value : "";
}

std::optional<std::string> optional_of(json_t *object, const char *name) {
    const char *value = json_string_value(json_object_get(object, name));
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

long long number_of(json_t *object, const char *name) {
    json_t *value = json_object_get(object, name);
    return json_is_integer(value) ? json_integer_value(value) : 0;
}

JournalRow row_of(json_t *object) {
    JournalRow row;
    row.station = string_of(object, "station");
    row.seq = number_of(object, "seq");
    row.prev = string_of(object, "prev");
    row.at = string_of(object, "at");
    row.event = string_of(object, "event");
    row.slot = optional_of(object, "slot");
    row.chip_id = optional_of(object, "chip_id");
    row.key_number = number_of(object, "key_number");
    row.batch = number_of(object, "batch");
    row.message = optional_of(object, "message");
    row.signature = string_of(object, "signature");
    return row;
}

json_t *text_or_null(const std::optional<std::string> &value) {
    return value ? json_string(value->c_str()) : json_null();
}

json_t *number_or_null(long long number) {
    return number != 0 ? json_integer(number) : json_null();
}

// Writes one object as a line, and frees it. Returns 0, or an errno.
int write_line(FILE *out, json_t *object) {
    int failed =
        object == nullptr ||
        json_dumpf(object, out, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII) != 0 ||
        std::fputc('\n', out) == EOF;
    json_decref(object);
    return failed ? (errno != 0 ? errno : EIO) : 0;
}

json_t *row_object(const char *type, const JournalRow &row) {
    json_t *object = json_object();
    json_object_set_new(object, "type", json_string(type));
    json_object_set_new(object, "station", json_string(row.station.c_str()));
    if (row.seq != 0) {
        json_object_set_new(object, "seq", json_integer(row.seq));
        json_object_set_new(object, "prev", json_string(row.prev.c_str()));
    }
    json_object_set_new(object, "at", json_string(row.at.c_str()));
    json_object_set_new(object, "event", json_string(row.event.c_str()));
    json_object_set_new(object, "slot", text_or_null(row.slot));
    json_object_set_new(object, "chip_id", text_or_null(row.chip_id));
    json_object_set_new(object, "key_number", number_or_null(row.key_number));
    json_object_set_new(object, "batch", number_or_null(row.batch));
    json_object_set_new(object, "message", text_or_null(row.message));
    if (row.seq != 0)
        json_object_set_new(object, "signature", json_string(row.signature.c_str()));
    return object;
}

} // namespace

// Reads a signed export line by line: its stations into check (unless older) and its rows into
// check's slices, or, for older, into check->older. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, bool older) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        print_error("can't open %s: %s", path, std::strerror(errno));
        return -1;
    }
    char *line = nullptr;
    std::size_t size = 0;
    long long number = 0;
    int status = 0;
    std::vector<Checked> slice;
    while (status == 0 && getline(&line, &size, file) >= 0) {
        ++number;
        json_error_t error;
        json_t *object = json_loads(line, JSON_REJECT_DUPLICATES, &error);
        std::string type = string_of(object, "type");
        if (object == nullptr || type.empty()) {
            print_error("%s: line %lld is not a line of a signed export", path, number);
            status = -1;
        } else if (type == "station" && !older) {
            add_signer(check, string_of(object, "name"), string_of(object, "public_key"),
                       string_of(object, "enrolled_at"), string_of(object, "revoked_at"));
        } else if (type == "row" && older) {
            check->older[{string_of(object, "station"), number_of(object, "seq")}] =
                string_of(object, "signature");
        } else if (type == "row") {
            Checked checked;
            checked.row = row_of(object);
            slice.push_back(std::move(checked));
            if (slice.size() == SLICE_ROWS)
                check_slice(check, &slice);
        } else if (type == "unsigned" && !older) {
            ++check->unsigned_rows;
        }
        json_decref(object);
    }
    if (status == 0 && std::ferror(file)) {
        print_error("can't read %s: %s", path, std::strerror(errno));
        status = -1;
    }
    if (status == 0 && !older)
        check_slice(check, &slice);
    std::free(line);
    std::fclose(file);
    return status;
}

int export_pool(FILE *out, const char *public_key) {
    return write_line(out, json_pack("{s:s, s:s}", "type", "pool", "public_key", public_key));
}

int export_station(FILE *out, const StationRecord &station) {
    json_t *object = json_pack("{s:s, s:s, s:s, s:s}", "type", "station", "name",
                               station.name.c_str(), "public_key", station.public_key.c_str(),
                               "enrolled_at", station.enrolled_at.c_str());
    json_object_set_new(object, "revoked_at",
                        station.revoked_at.empty() ? json_null()
                                                   : json_string(station.revoked_at.c_str()));
    return write_line(out, object);
}

int export_row(FILE *out, const char *type, const JournalRow &row) {
    return write_line(out, row_object(type, row));
}

VerifyResult verify_export(const char *file, const char *against) {
    static Check check; // one check a process
    check = Check{};
    check.older_name = against;
    if (against != nullptr && read_export(against, &check, true) != 0)
        return VERIFY_FAILED;
    if (read_export(file, &check, false) != 0)
        return VERIFY_FAILED;
    return check_verdict(&check, against);
}
