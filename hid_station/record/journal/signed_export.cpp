/*
 * Writes a journal and its stations as JSON, one object a line, and reads such an export, or a
 * checkpoint of chain heads, back into a Check to verify it. Going out, each export function
 * builds one object and hands it to write_line. Coming in, bytes pass through next_line, then
 * parse_export_line, then read_export, which also holds the lines to their order. verify_export
 * drives this: first the record to compare with, then the export once for keys and enrolments and
 * once more for its rows. The line buffer and the Check are static, so a process can run one
 * verification at a time.
 */
#include "record/journal/signed_export.h"

#include "common/json_text.h"
#include "common/station_name.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <set>

namespace {

// A text as JSON holds it. JSON holds only UTF-8: a text on record that is not (SQLite keeps
// whatever bytes it was given) goes out as shown here, each byte that breaks it as \xHH; its row
// does not verify, which is the truth of it (verify names the row). A station's name, so made,
// is shown as every output shows a name.
json_t *json_text(const std::string &text, bool name = false) {
    // json_stringn takes the length, not a terminator, and gives null for bytes that are not
    // UTF-8; only then do the fallbacks below run, so valid text goes out unchanged.
    json_t *string = json_stringn(text.data(), text.size());
    if (string != nullptr)
        return string;
    if (name)
        return json_string(shown_name(text).c_str());
    std::string shown;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t length = utf8_length(std::string_view(text).substr(at));
        // A length of 0 marks a byte that starts no valid character. A NUL is escaped as well,
        // because json_string below takes a C string and would end the text there. The bytes 61 ff
        // 62 become a\xffb, and the JSON writer then doubles the backslash.
        if (length == 0 || text[at] == '\0') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
            shown += escaped;
            continue;
        }
        shown.append(text, at, length);
        // The loop's own ++at adds the last byte: after a character of three bytes, at moves by 2
        // here and by 1 there.
        at += length - 1;
    }
    return json_string(shown.c_str());
}

// An absent value becomes null while an empty text stays "", and text_or_null_of keeps the two
// apart when it reads them back.
json_t *text_or_null(const std::optional<std::string> &value) {
    return value ? json_text(*value) : json_null();
}

// Zero stands for "none" in a JournalRow. number_or_null_of turns the null back into 0, so the
// value survives a round trip.
json_t *number_or_null(long long number) {
    return number != 0 ? json_integer(number) : json_null();
}

// Writes one object as a line, and frees it. Returns 0, or an errno.
int write_line(FILE *out, json_t *object) {
    // Compact and ASCII-only output escapes a newline inside a text, so an object takes exactly
    // one line, which next_line depends on. The stream may still hold the bytes in its buffer: a
    // full disk can show only when the caller flushes or closes it.
    int failed =
        object == nullptr ||
        json_dumpf(object, out, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII) != 0 ||
        std::fputc('\n', out) == EOF;
    json_decref(object);
    // A null object, one that could not be built, reports EIO, as does a failure that left errno
    // at 0.
    return failed ? (object != nullptr && errno != 0 ? errno : EIO) : 0;
}

// The type and row.seq have to agree. parse_object demands seq, prev and signature in a "row" line
// and refuses them in an "unsigned" one, whereas here seq alone decides whether they are written.
json_t *row_object(const char *type, const JournalRow &row) {
    json_t *object = json_object();
    json_object_set_new(object, "type", json_string(type));
    json_object_set_new(object, "station", json_text(row.station, true));
    if (row.seq != 0) {
        json_object_set_new(object, "seq", json_integer(row.seq));
        json_object_set_new(object, "prev", json_text(row.prev));
    }
    json_object_set_new(object, "at", json_text(row.at));
    json_object_set_new(object, "event", json_text(row.event));
    json_object_set_new(object, "slot", text_or_null(row.slot));
    json_object_set_new(object, "chip_id", text_or_null(row.chip_id));
    json_object_set_new(object, "key_number", number_or_null(row.key_number));
    json_object_set_new(object, "batch", number_or_null(row.batch));
    json_object_set_new(object, "message", text_or_null(row.message));
    if (row.seq != 0)
        json_object_set_new(object, "signature", json_text(row.signature));
    return object;
}

} // namespace

namespace {

// An export's line is a row of a few hundred bytes: a longer one is not a line of an export, and
// is not read into memory.
constexpr std::size_t LINE_LIMIT = 16384;
// Sequence numbers a chain can have: far more than a station writes, and room to count past.
constexpr long long SEQ_LIMIT = 1LL << 62;

// The lines of a file, each read whole into a buffer of bounded size.
struct LineReader {
    // Bytes from start up to end are read but not yet handed out. The buffer has room for two
    // longest lines, so a line of the full limit still fits behind a partly used block.
    std::FILE *file = nullptr;
    char buffer[2 * LINE_LIMIT + 2];
    std::size_t start = 0, end = 0;
    bool at_end = false;
};

// CUT_SHORT is a file whose last bytes lack their newline, as an interrupted copy leaves it. It is
// kept apart from END so that a truncated export isn't taken for a complete one.
enum class NextLine { LINE, END, TOO_LONG, CUT_SHORT, FAILED };

// The next line, without its end of line, as [*text, *text + *size).
NextLine next_line(LineReader *reader, const char **text, std::size_t *size) {
    // Each turn either finds a newline in the bytes held, settles on an end or an error, or reads
    // more and looks again. The text given back points into the buffer and holds only until the
    // next call, which may move or overwrite it.
    for (;;) {
        const char *begin = reader->buffer + reader->start;
        std::size_t held = reader->end - reader->start;
        const char *newline = static_cast<const char *>(std::memchr(begin, '\n', held));
        if (newline != nullptr) {
            *text = begin;
            *size = static_cast<std::size_t>(newline - begin);
            // The newline is stepped over too, so the next call begins at the following line.
            reader->start += *size + 1;
            // A newline can turn up beyond the limit when one read brought in a long line whole,
            // so the length is checked here as well as below.
            return *size > LINE_LIMIT ? NextLine::TOO_LONG : NextLine::LINE;
        }
        // Past this test at most 16384 bytes are held, which leaves at least 16386 of the buffer's
        // 32770 free. The fread below is therefore never asked for 0 bytes, which would look like
        // the end of the file.
        if (held > LINE_LIMIT)
            return NextLine::TOO_LONG;
        if (reader->at_end)
            return held == 0 ? NextLine::END : NextLine::CUT_SHORT;
        // The unfinished line moves to the front so the read can continue it. With 100 bytes held,
        // the fread then asks for 32670 more. The regions may overlap, hence memmove.
        std::memmove(reader->buffer, begin, held);
        reader->start = 0;
        reader->end = held;
        std::size_t got =
            std::fread(reader->buffer + held, 1, sizeof reader->buffer - held, reader->file);
        reader->end += got;
        // A short read is not yet the end; only a read of nothing is. The loop then goes round
        // once more, and at_end decides between END and CUT_SHORT.
        if (got == 0) {
            if (std::ferror(reader->file))
                return NextLine::FAILED;
            reader->at_end = true;
        }
    }
}

// Lower case only: "0a" passes and "0A" does not, so a key has one spelling and can be compared as
// text. An empty text passes, so callers check the size first.
bool is_hex(const char *text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// A field that is a text or null.
bool text_or_null_of(json_t *value, std::optional<std::string> *text) {
    if (json_is_null(value)) {
        *text = std::nullopt;
        return true;
    }
    if (!json_is_string(value))
        return false;
    *text = std::string(json_string_value(value), json_string_length(value));
    return true;
}

// A field that is a number from 1 up, or null (0).
bool number_or_null_of(json_t *value, long long *number) {
    if (json_is_null(value)) {
        *number = 0;
        return true;
    }
    // Zero and below are refused: a written 0 would read the same as null, giving one row two
    // spellings.
    if (!json_is_integer(value) || json_integer_value(value) < 1)
        return false;
    *number = json_integer_value(value);
    return true;
}

// The fields every row has, signed or not. Returns why they are not as an export has them, or
// nullptr.
const char *row_fields(json_t *slot, json_t *chip_id, json_t *key_number, json_t *batch,
                       json_t *message, JournalRow *row) {
    if (!text_or_null_of(slot, &row->slot) || !text_or_null_of(chip_id, &row->chip_id) ||
        !text_or_null_of(message, &row->message))
        return "slot, chip_id and message are each a text or null";
    if (!number_or_null_of(key_number, &row->key_number) || !number_or_null_of(batch, &row->batch))
        return "key_number and batch are each a number from 1 up or null";
    // Slot, chip and the numbers may be missing, but a row without a station would belong to no
    // chain.
    if (row->station.empty())
        return "a row names its station";
    return nullptr;
}

// Fills line from one object, by its type. The texts json_unpack_ex gives are borrowed from the
// object and are copied into line before the caller frees it; the values taken with "o" are
// borrowed too and must not be released here. The reasons returned are string literals, so they
// outlive the object.
const char *parse_object(json_t *object, ExportLine *line) {
    const char *type = json_string_value(json_object_get(object, "type"));
    if (type == nullptr)
        return "it has no type";
    json_error_t error;
    const char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr,
               *signature = nullptr;
    json_t *slot = nullptr, *chip_id = nullptr, *key_number = nullptr, *batch = nullptr,
           *message = nullptr, *revoked_at = nullptr;
    // The caller uses one ExportLine for the whole file, so it is emptied for each line; otherwise
    // a field of the line before could show through.
    json_int_t seq = 0;
    *line = ExportLine{};
    if (std::strcmp(type, "pool") == 0) {
        line->kind = ExportKind::POOL;
        // JSON_STRICT refuses a field that isn't listed, so nothing in a line goes unread. "s?s"
        // makes signing_key optional: when it is missing, c stays nullptr and the key is kept as
        // an empty text.
        if (json_unpack_ex(object, &error, JSON_STRICT, "{s:s, s:s, s?s}", "type", &a, "public_key",
                           &b, "signing_key", &c) != 0)
            return "a pool line has its type, public_key and signing_key, texts, and nothing "
                   "else";
        line->public_key = b;
        if (line->public_key.size() != 2 * POOL_KEY_SIZE || !is_hex(b, line->public_key.size()))
            return "the pool's public key is 64 hexadecimal digits";
        line->signing_key = c != nullptr ? c : "";
        if (c != nullptr &&
            (line->signing_key.size() != 2 * POOL_KEY_SIZE || !is_hex(c, line->signing_key.size())))
            return "the pool's signing key is 64 hexadecimal digits";
        return nullptr;
    }
    if (std::strcmp(type, "station") == 0) {
        line->kind = ExportKind::STATION;
        if (json_unpack_ex(object, &error, JSON_STRICT, "{s:s, s:s, s:s, s:s, s:o}", "type", &a,
                           "name", &b, "public_key", &c, "enrolled_at", &d, "revoked_at",
                           &revoked_at) != 0)
            return "a station line has its type, name, public_key and enrolled_at, texts, and "
                   "revoked_at, a text or null, and nothing else";
        std::optional<std::string> revoked;
        if (!text_or_null_of(revoked_at, &revoked))
            return "revoked_at is a text or null";
        line->station.name = b;
        line->station.public_key = c;
        line->station.enrolled_at = d;
        // Null becomes an empty text, the form export_station turns back into null.
        line->station.revoked_at = revoked.value_or("");
        if (line->station.name.empty())
            return "a station has a name";
        return nullptr;
    }
    if (std::strcmp(type, "row") == 0) {
        line->kind = ExportKind::ROW;
        if (json_unpack_ex(object, &error, JSON_STRICT,
                           "{s:s, s:s, s:I, s:s, s:s, s:s, s:o, s:o, s:o, s:o, s:o, s:s}", "type",
                           &a, "station", &b, "seq", &seq, "prev", &c, "at", &d, "event", &e,
                           "slot", &slot, "chip_id", &chip_id, "key_number", &key_number, "batch",
                           &batch, "message", &message, "signature", &signature) != 0)
            return "a row has its type, station, seq (a number), prev, at, event, slot, chip_id, "
                   "key_number, batch, message and signature, and nothing else";
        // Zero marks an unsigned row elsewhere in this code, so a signed row starts at 1. The
        // upper limit leaves room to add to a seq without overflow.
        if (seq < 1 || seq > SEQ_LIMIT)
            return "seq is out of range";
        line->row.station = b;
        line->row.seq = seq;
        line->row.prev = c;
        line->row.at = d;
        line->row.event = e;
        line->row.signature = signature;
        return row_fields(slot, chip_id, key_number, batch, message, &line->row);
    }
    if (std::strcmp(type, "unsigned") == 0) {
        line->kind = ExportKind::UNSIGNED;
        if (json_unpack_ex(object, &error, JSON_STRICT,
                           "{s:s, s:s, s:s, s:s, s:o, s:o, s:o, s:o, s:o}", "type", &a, "station",
                           &b, "at", &c, "event", &d, "slot", &slot, "chip_id", &chip_id,
                           "key_number", &key_number, "batch", &batch, "message", &message) != 0)
            return "an unsigned row has its type, station, at, event, slot, chip_id, key_number, "
                   "batch and message, and nothing else";
        line->row.station = b;
        line->row.at = c;
        line->row.event = d;
        return row_fields(slot, chip_id, key_number, batch, message, &line->row);
    }
    return "its type is none an export has (pool, station, unsigned, row)";
}

// Where a line's kind may stand: the pool, then its stations, the unsigned history, the rows.
int rank_of(ExportKind kind) {
    switch (kind) {
    case ExportKind::POOL:
        return 0;
    case ExportKind::STATION:
        return 1;
    case ExportKind::UNSIGNED:
        return 2;
    case ExportKind::ROW:
        return 3;
    }
    // Reached only with a value outside the enum; the switch has no default, so a compiler can
    // warn of a kind left out.
    return 3;
}

} // namespace

// Returns why the line is not an export's, or nullptr when it is. On a refusal line may be partly
// filled and is not to be used.
const char *parse_export_line(const char *text, std::size_t size, ExportLine *line) {
    json_error_t error;
    // A field given twice is refused. Without the flag the last one would silently win, and
    // another reader of the same line might take the first.
    json_t *object = json_loadb(text, size, JSON_REJECT_DUPLICATES, &error);
    if (object == nullptr)
        return "it is not JSON";
    const char *why = json_is_object(object) ? parse_object(object, line) : "it is not an object";
    json_decref(object);
    return why;
}

// Reads a signed export line by line: its stations into check (unless older) and its rows into
// check's slices, or, for older, into check->older. What is not an export is refused whole, with
// the reason. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, ReadMode mode) {
    bool older = mode == ReadMode::OLDER;
    static LineReader reader; // a large buffer: one reader a process, one file at a time
    reader = LineReader{};
    reader.file = std::fopen(path, "re");
    if (reader.file == nullptr) {
        print_error("can't open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // rank is that of the last accepted line, -1 before the first. It may stay or rise but never
    // fall: a station (1) after an unsigned row (2) is refused.
    long long number = 0, rows = 0;
    int rank = -1;
    int status = 0;
    std::set<std::string> stations;
    std::vector<Checked> slice;
    ExportLine line;
    const char *text = nullptr;
    std::size_t size = 0;
    for (;;) {
        NextLine next = next_line(&reader, &text, &size);
        if (next == NextLine::END)
            break;
        ++number;
        const char *why = next == NextLine::TOO_LONG ? "it is longer than any line of an export"
                          : next == NextLine::CUT_SHORT
                              ? "it does not end (bytes after the last line)"
                          : next == NextLine::FAILED ? std::strerror(errno)
                                                     : parse_export_line(text, size, &line);
        // These tests look at line only while why is nullptr, since a line that failed to parse
        // holds nothing to judge. A pool line after a station already fails this one, so the next
        // test needs to catch only a second pool line directly after the first.
        if (why == nullptr && rank_of(line.kind) < rank)
            why = "it is out of place (an export has its pool line, its stations, the unsigned "
                  "history, then its rows)";
        if (why == nullptr && line.kind == ExportKind::POOL && rank == 0)
            why = "a second pool line";
        if (why == nullptr && line.kind != ExportKind::POOL && rank < 0)
            why = "the first line of an export is its pool's";
        if (why == nullptr && line.kind == ExportKind::STATION &&
            !stations.insert(line.station.name).second)
            why = "a station named twice";
        if (why == nullptr && line.kind == ExportKind::ROW && older &&
            check->older.count({line.row.station, line.row.seq}) > 0)
            why = "a row given twice";
        if (why != nullptr) {
            print_error("%s: line %lld is not a line of a signed export: %s", path, number, why);
            status = -1;
            break;
        }
        // PREPARE gathers what the signers are made from, ROWS checks the rows and OLDER keeps
        // keys and signatures to compare with. The file's form is checked in every mode.
        rank = rank_of(line.kind);
        if (mode == ReadMode::PREPARE) {
            if (line.kind == ExportKind::POOL)
                check->named_pool_key = line.signing_key;
            if (line.kind == ExportKind::STATION)
                check->listed.push_back(line.station);
            if (line.kind == ExportKind::ROW &&
                (line.row.event == "enrolled" || line.row.event == "revoked"))
                check->enrolments.push_back(line.row);
        } else if (line.kind == ExportKind::STATION && older) {
            check->older_keys[line.station.name] = line.station.public_key;
        } else if (line.kind == ExportKind::ROW && older) {
            // Only the signature is kept of an older row, under its station and seq. A second row
            // with the same pair would overwrite the first, which is why it was refused above.
            check->older[{line.row.station, line.row.seq}] = line.row.signature;
        } else if (line.kind == ExportKind::ROW) {
            Checked checked;
            // Moving the row out is fine: line.kind is untouched for the count below, and the next
            // line is parsed into a fresh ExportLine. Rows are checked slice by slice, so the
            // export is never held whole in memory.
            checked.row = std::move(line.row);
            slice.push_back(std::move(checked));
            if (slice.size() == SLICE_ROWS)
                check_slice(check, &slice);
        } else if (line.kind == ExportKind::UNSIGNED && mode == ReadMode::ROWS) {
            ++check->unsigned_rows;
        }
        if (line.kind == ExportKind::ROW || line.kind == ExportKind::UNSIGNED)
            ++rows;
    }
    // A pool line alone is refused, so an export cut off after its header isn't reported as a
    // record that holds. Unsigned rows count as rows here.
    if (status == 0 && (rank < 0 || rows == 0)) {
        print_error("%s is not a signed export: %s", path,
                    rank < 0 ? "it has no pool line" : "it has no row");
        status = -1;
    }
    // The last slice is usually not full and is checked here. After a refusal it is dropped,
    // though full slices before it have already been checked.
    if (status == 0 && mode == ReadMode::ROWS)
        check_slice(check, &slice);
    std::fclose(reader.file);
    return status;
}

namespace {

// A checkpoint: one JSON object, {"type":"heads","pool_key":...,"stations":[{"name":...,
// "public_key":...,"seq":...,"hash":...},...]}. Returns why it is not one, or nullptr.
const char *parse_checkpoint(json_t *object, Check *check) {
    json_error_t error;
    const char *type = nullptr, *pool_key = nullptr;
    json_t *stations = nullptr;
    if (json_unpack_ex(object, &error, JSON_STRICT, "{s:s, s:s, s:o}", "type", &type, "pool_key",
                       &pool_key, "stations", &stations) != 0 ||
        std::strcmp(type, "heads") != 0 || !json_is_array(stations))
        return "a checkpoint has its type (heads), pool_key and stations, and nothing else";
    std::size_t at = 0;
    json_t *station = nullptr;
    json_array_foreach(stations, at, station) {
        const char *name = nullptr, *public_key = nullptr, *hash = nullptr;
        json_int_t seq = 0;
        if (json_unpack_ex(station, &error, JSON_STRICT, "{s:s, s:s, s:I, s:s}", "name", &name,
                           "public_key", &public_key, "seq", &seq, "hash", &hash) != 0 ||
            seq < 0 || seq > SEQ_LIMIT)
            return "a checkpoint's station has its name, public_key, seq and hash, and nothing "
                   "else";
        // older_keys also serves to spot duplicates, so it must hold no stations before the
        // checkpoint is read; verify_export starts each pass with a new Check.
        if (check->older_keys.count(name) > 0)
            return "a station named twice";
        check->older_keys[name] = public_key;
        // A seq of 0 is a station with no row yet: its key is kept, but there is no head to hold
        // the export to.
        if (seq > 0)
            check->heads[name] = {seq, hash};
    }
    return nullptr;
}

} // namespace

// Returns 1 when a checkpoint was read, 0 when the file is something else and nothing was taken
// from it, or -1 (printed).
int read_checkpoint(const char *path, Check *check) {
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        print_error("can't open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // A checkpoint starts so; an export with its pool line.
    char start[16] = "";
    // One byte is left for the terminator. The 15 read are just the length of the prefix compared,
    // so type has to come first and without spaces. A shorter file fails the comparison and is
    // left to read_export.
    std::size_t got = std::fread(start, 1, sizeof start - 1, file);
    start[got] = '\0';
    if (std::strncmp(start, "{\"type\":\"heads\"", 15) != 0) {
        std::fclose(file);
        return 0;
    }
    std::rewind(file);
    json_error_t error;
    json_t *object = json_loadf(file, JSON_REJECT_DUPLICATES, &error);
    std::fclose(file);
    const char *why = object == nullptr ? "it is not JSON" : parse_checkpoint(object, check);
    // json_decref accepts null, so the failed parse needs no case of its own.
    json_decref(object);
    if (why != nullptr) {
        print_error("%s is not a checkpoint: %s", path, why);
        return -1;
    }
    return 1;
}

int export_pool(FILE *out, const char *public_key, const char *signing_key) {
    json_t *object = json_pack("{s:s, s:s}", "type", "pool", "public_key", public_key);
    // An empty signing key is left out rather than written as "", which parse_object would refuse
    // for not having 64 digits.
    if (object != nullptr && signing_key[0] != '\0')
        json_object_set_new(object, "signing_key", json_string(signing_key));
    return write_line(out, object);
}

int export_station(FILE *out, const StationRecord &station) {
    // "o" hands each new text over to the object. If one could not be made, json_pack gives null,
    // and write_line reports that as EIO.
    json_t *object = json_pack(
        "{s:s, s:o, s:o, s:o}", "type", "station", "name", json_text(station.name, true),
        "public_key", json_text(station.public_key), "enrolled_at", json_text(station.enrolled_at));
    json_object_set_new(object, "revoked_at",
                        station.revoked_at.empty() ? json_null() : json_text(station.revoked_at));
    return write_line(out, object);
}

int export_row(FILE *out, const char *type, const JournalRow &row) {
    return write_line(out, row_object(type, row));
}

int read_older(const char *path, Check *check) {
    // The file's start, not its name, tells which of the two kinds it is, so callers may pass
    // either.
    int checkpoint = read_checkpoint(path, check);
    if (checkpoint != 0)
        return checkpoint > 0 ? 0 : -1;
    return read_export(path, check, ReadMode::OLDER);
}

VerifyResult verify_export(const char *file, const char *against, const char *pool_key,
                           bool every_row_asked, bool progress_asked) {
    static Check check; // one check a process
    // First fast and quiet; a record that does not hold is checked again, row by row, aloud (at
    // once when every row is asked for).
    for (int pass = every_row_asked ? 1 : 0; pass < 2; ++pass) {
        // Each pass starts from an empty Check, so the older record is read again too. The export
        // is opened twice a pass, up to four times in all: it has to be a file that can be read
        // again, not a pipe.
        bool every_row = pass == 1;
        check = Check{};
        check.every_row = every_row;
        check.quiet = !every_row;
        check.older_name = against;
        if (against != nullptr && read_older(against, &check) != 0)
            return VERIFY_FAILED;
        if (read_export(file, &check, ReadMode::PREPARE) != 0)
            return VERIFY_FAILED;
        // A key given by the caller goes before the one the export names for itself. The latter is
        // known only after the PREPARE read, and both it and the enrolments are needed before any
        // row is checked.
        check.pool_key = pool_key != nullptr ? pool_key : check.named_pool_key;
        if (pass == (every_row_asked ? 1 : 0))
            tell_pool_key(&check, pool_key != nullptr);
        prepare_signers(&check, check.listed, check.enrolments);
        Progress progress;
        progress_start(&progress, every_row ? "checking every row" : "verifying", "rows", 0,
                       progress_asked);
        check.progress = &progress;
        int read = read_export(file, &check, ReadMode::ROWS);
        progress_end(&progress, check.rows);
        if (read != 0)
            return VERIFY_FAILED;
        // A first pass that holds ends the work. One that doesn't leads to the second, whose
        // findings are printed as they come; its Check then goes to the verdict whether or not it
        // holds.
        if (check_clean(&check)) {
            check.quiet = false;
            break;
        }
    }
    return check_verdict(&check, against);
}
