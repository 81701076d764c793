-- The roles of a pool shared on PostgreSQL, each with only what its commands need.
--
--   hid_station_holder     the pool's holder: init, import, retire, enroll, revoke. It owns the
--                          database and the tables its init makes; made before them (as a superuser):
--                            createuser hid_station_holder; createdb -O hid_station_holder pool
--   hid_station_line       what every station may do: provision, run, sync, release --buffer,
--                          status, export, public-key, stations. Not a login of its own: each
--                          station logs in as a role named as the station, a member of it
--                          (createuser -g hid_station_line line-1), and writes rows, heartbeats
--                          and leases under that name alone
--   hid_station_dashboard  serve: reads the pool's record, its counts and the journal, no key
--
-- Run as a superuser in the pool's database once the holder's first init has made the tables:
--   psql -d pool -v ON_ERROR_STOP=1 -f postgres-roles.sql
-- Running it again changes nothing. Each role logs in as the server's pg_hba.conf says (a
-- password kept in ~/.pgpass, a certificate, or peer on the server's own machine).

DO $$
BEGIN
    -- (Roles are the server's: another pool's run of this file at the same moment may make
    -- them first.)
    BEGIN
        IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'hid_station_line') THEN
            CREATE ROLE hid_station_line NOLOGIN;
        END IF;
    EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
    END;
    BEGIN
        IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'hid_station_dashboard') THEN
            CREATE ROLE hid_station_dashboard LOGIN;
        END IF;
    EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
    END;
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

-- A station writes under its own name only (its login role's), and reads its own grants only:
-- row-level security, which the holder (the tables' owner) and a superuser are not held to.
-- Everyone with SELECT on them reads every row of the journal and of the stations (verify checks
-- every station's chain with its public key).
ALTER TABLE journal ENABLE ROW LEVEL SECURITY;
ALTER TABLE stations ENABLE ROW LEVEL SECURITY;
ALTER TABLE grants ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS hid_station_read ON journal;
CREATE POLICY hid_station_read ON journal FOR SELECT USING (true);
DROP POLICY IF EXISTS hid_station_own_rows ON journal;
CREATE POLICY hid_station_own_rows ON journal FOR INSERT TO hid_station_line
    WITH CHECK (station = current_user);
DROP POLICY IF EXISTS hid_station_read ON stations;
CREATE POLICY hid_station_read ON stations FOR SELECT USING (true);
DROP POLICY IF EXISTS hid_station_own_heartbeat ON stations;
CREATE POLICY hid_station_own_heartbeat ON stations FOR UPDATE TO hid_station_line
    USING (name = current_user) WITH CHECK (name = current_user);
DROP POLICY IF EXISTS hid_station_own_grants ON grants;
CREATE POLICY hid_station_own_grants ON grants FOR SELECT TO hid_station_line
    USING (station = current_user);

-- The counts are kept by the holder's triggers, in the holder's rights: no station writes them.
-- (init makes them so; a pool made before is changed here.)
ALTER FUNCTION key_counts_add() SECURITY DEFINER SET search_path FROM CURRENT;
ALTER FUNCTION key_counts_move() SECURITY DEFINER SET search_path FROM CURRENT;
ALTER FUNCTION key_counts_remove() SECURITY DEFINER SET search_path FROM CURRENT;

-- A station moves a key forward only: a free key leased or bound to a chip (or wasted); a leased
-- one bound, wasted, or given back free by its own lessee; one the pool took back from a lease,
-- or retired with its batch while leased, bound by that lessee (its binding uploaded late) or
-- wasted; a bound one stored, or set aside;
-- never free again once bound, never onto another chip, never retired (the holder retires), and
-- only under its own name. The holder (the tables' owner) and a superuser are not held to it.
CREATE OR REPLACE FUNCTION hid_station_key_moves_forward() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    me TEXT := current_user;
    moves BOOLEAN;
BEGIN
    IF NOT pg_has_role(me, 'hid_station_line', 'MEMBER')
            OR (SELECT rolsuper FROM pg_roles WHERE rolname = me) THEN
        RETURN NEW;
    END IF;
    moves := CASE OLD.state || '>' || NEW.state
        WHEN 'free>assigned' THEN true
        WHEN 'free>leased' THEN true
        WHEN 'free>wasted' THEN true
        WHEN 'leased>assigned' THEN OLD.station = me
        WHEN 'leased>wasted' THEN OLD.station = me
        WHEN 'leased>free' THEN OLD.station = me AND NEW.station IS NULL
        WHEN 'set_aside>assigned' THEN OLD.station = me AND OLD.chip_id IS NULL
        WHEN 'set_aside>wasted' THEN OLD.station = me AND OLD.chip_id IS NULL
        WHEN 'retired>assigned' THEN OLD.station = me AND OLD.chip_id IS NULL
        WHEN 'retired>wasted' THEN OLD.station = me AND OLD.chip_id IS NULL
        WHEN 'assigned>stored' THEN true
        WHEN 'assigned>set_aside' THEN true
        WHEN 'stored>stored' THEN true
        WHEN 'stored>set_aside' THEN true
        ELSE false
    END;
    -- (A station compared with none is no move either: NULL is not true.)
    moves := coalesce(moves, false);
    IF moves AND OLD.chip_id IS NOT NULL AND NEW.chip_id IS NOT NULL THEN
        moves := NEW.chip_id = OLD.chip_id;
    END IF;
    IF moves AND NEW.station IS DISTINCT FROM OLD.station AND NEW.station IS NOT NULL THEN
        moves := NEW.station = me;
    END IF;
    IF NOT moves THEN
        RAISE EXCEPTION 'station % may not move key % from % to % (a key moves forward only)',
            me, OLD.number, OLD.state, NEW.state USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN NEW;
END $$;
ALTER FUNCTION hid_station_key_moves_forward() OWNER TO hid_station_holder;
DROP TRIGGER IF EXISTS hid_station_key_moves_forward ON keys;
CREATE TRIGGER hid_station_key_moves_forward BEFORE UPDATE ON keys FOR EACH ROW
    WHEN (OLD.state IS DISTINCT FROM NEW.state OR OLD.chip_id IS DISTINCT FROM NEW.chip_id
          OR OLD.station IS DISTINCT FROM NEW.station)
    EXECUTE FUNCTION hid_station_key_moves_forward();

-- The dashboard reads the pool's record (its layout's version), the counts and the journal, and
-- which stations are enrolled and when each was last seen running; of the keys, only which are
-- stored, by which station and when (the devices of each hour), and the batch of each (its
-- metrics count the keys by batch and state), never a key, tag or chip.
GRANT SELECT ON pool, journal, key_counts TO hid_station_dashboard;
GRANT SELECT (name, enrolled_at, revoked_at, last_seen) ON stations TO hid_station_dashboard;
GRANT SELECT (state, station, stored_at, envelope) ON keys TO hid_station_dashboard;
