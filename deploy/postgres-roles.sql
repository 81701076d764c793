-- The roles of a pool shared on PostgreSQL, each with only what its commands need.
--
--   hid_station_holder     the pool's holder: init, import, retire, enroll, revoke. It owns the
--                          database and the tables its init makes; made before them (as a superuser):
--                            createuser hid_station_holder; createdb -O hid_station_holder pool
--   hid_station_line       every station: provision, run, status, export, public-key, stations
--   hid_station_dashboard  serve: reads the pool's record, its counts and the journal, no key
--
-- Run as a superuser in the pool's database once the holder's first init has made the tables:
--   psql -d pool -v ON_ERROR_STOP=1 -f postgres-roles.sql
-- Running it again changes nothing. Each role logs in as the server's pg_hba.conf says (a
-- password kept in ~/.pgpass, a certificate, or peer on the server's own machine).

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'hid_station_line') THEN
        CREATE ROLE hid_station_line LOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'hid_station_dashboard') THEN
        CREATE ROLE hid_station_dashboard LOGIN;
    END IF;
    -- Only these roles and the holder (its owner) connect to the pool.
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC', current_database());
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO hid_station_line, hid_station_dashboard',
                   current_database());
END $$;

REVOKE ALL ON pool, envelopes, keys, journal, key_counts, stations, grants
    FROM PUBLIC, hid_station_line, hid_station_dashboard;

-- A station reads the pool and its keys, binds a free key to a chip and marks it stored, and
-- writes its journal, each row signed and chained (it can't change a row once written); the
-- triggers it sets off keep the counts; it sets aside a key that is not its row's; its run says
-- when it was last seen running. It reads the stations (its own enrolment, and the others'
-- public keys, which verify checks with) and the grants (each sealed to one station: only that
-- station's secret opens one). It can't make, import, retire, enroll or revoke.
GRANT SELECT ON pool, envelopes, keys, journal, key_counts, stations, grants TO hid_station_line;
GRANT UPDATE (state, chip_id, assigned_at, stored_at, station) ON keys TO hid_station_line;
GRANT INSERT (at, station, slot, chip_id, key_number, event, message, batch, seq, prev_hash,
    signature) ON journal TO hid_station_line;
GRANT UPDATE (last_seen) ON stations TO hid_station_line;
GRANT UPDATE (total) ON key_counts TO hid_station_line;

-- The dashboard reads the pool's record (its layout's version), the counts and the journal, and
-- which stations are enrolled and when each was last seen running; of the keys, only which are
-- stored, by which station and when (the devices of each hour), and the batch of each (its
-- metrics count the keys by batch and state), never a key, tag or chip.
GRANT SELECT ON pool, journal, key_counts TO hid_station_dashboard;
GRANT SELECT (name, enrolled_at, revoked_at, last_seen) ON stations TO hid_station_dashboard;
GRANT SELECT (state, station, stored_at, envelope) ON keys TO hid_station_dashboard;
