/*
 * Builds the database creation script by joining fixed SQL texts. The first tables, with users and
 * the admin group, come first, since both the admin seed and the admin check need them. Then comes
 * either the insert of the admin user with the given digest or a block that raises an error when
 * no admin user exists. The rest follows: further tables and indexes, added user columns, the
 * repair of the admin's group and the alarms table, several of which refer to users made above.
 */
#include "types/model/schema.h"

#include "util/format.h"
#include "util/hex.h"

namespace velmor::types::model {
namespace {

// Every CREATE uses IF NOT EXISTS and the admin group insert does nothing on conflict, so on a
// later run existing tables and the group are kept as they are.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS tags (
  id serial CONSTRAINT tags_pk PRIMARY KEY,
  name text NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id text CONSTRAINT devices_pk PRIMARY KEY,
  description text DEFAULT '',
  tag_id integer CONSTRAINT tags_fk REFERENCES tags ON DELETE RESTRICT,
  type varchar(100) NOT NULL,
  enabled boolean NOT NULL
);
CREATE TABLE IF NOT EXISTS circles (
  id varchar(100) CONSTRAINT circles_pk PRIMARY KEY,
  type varchar(100) NOT NULL,
  max_devices_count int NOT NULL DEFAULT 64,
  update_period bigint NOT NULL DEFAULT 60000000000,
  status_update_period bigint NOT NULL DEFAULT 2000000000,
  port_1_addr varchar(200) NOT NULL DEFAULT '',
  port_1_timeout bigint NOT NULL DEFAULT 1000000000,
  port_1_type integer NOT NULL DEFAULT 0,
  port_2_addr varchar(200) NOT NULL DEFAULT '',
  port_2_timeout bigint NOT NULL DEFAULT 1000000000,
  port_2_type integer NOT NULL DEFAULT 0,
  restore_broken_period bigint NOT NULL DEFAULT 60000000000,
  enabled boolean NOT NULL,
  port_1_serial jsonb,
  port_2_serial jsonb
);
CREATE TABLE IF NOT EXISTS events (
  id serial,
  timestamp timestamp with time zone NOT NULL,
  type varchar(100) NOT NULL,
  circle_id varchar(200) NOT NULL,
  device_id integer NOT NULL,
  port_id integer,
  message text NOT NULL,
  device_type varchar(100) NOT NULL DEFAULT '',
  device_description text,
  device_tag varchar(100)
);
CREATE TABLE IF NOT EXISTS groups (
  id serial,
  name varchar(100) NOT NULL,
  read_access boolean NOT NULL DEFAULT false,
  write_access boolean NOT NULL DEFAULT false,
  configure_access boolean NOT NULL DEFAULT false
);
CREATE UNIQUE INDEX IF NOT EXISTS groups_id_uindex ON groups (id);
CREATE UNIQUE INDEX IF NOT EXISTS groups_name_uindex ON groups (name);
CREATE TABLE IF NOT EXISTS users (
  id serial,
  name varchar(100) NOT NULL,
  hash bytea NOT NULL,
  group_id integer CONSTRAINT users_groups_id_fk REFERENCES groups (id)
    ON UPDATE CASCADE ON DELETE SET NULL,
  is_enabled boolean NOT NULL DEFAULT true
);
CREATE UNIQUE INDEX IF NOT EXISTS users_name_uindex ON users (name);
INSERT INTO groups (id, name, read_access, write_access, configure_access)
  VALUES (0, 'admin', true, true, true) ON CONFLICT DO NOTHING;
)sql";

// The digest is written as hexadecimal digits made here, never outside text.
constexpr std::string_view kSeedAdmin = R"sql(
INSERT INTO users (id, name, group_id, hash)
  VALUES (0, 'admin', 0, decode('%s', 'hex')) ON CONFLICT DO NOTHING;
)sql";

// The %s is replaced by kNoAdminPassword, which holds no quote, so it stays inside the SQL
// literal; the raised exception fails the script.
constexpr std::string_view kRequireAdmin = R"sql(
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM users WHERE name = 'admin') THEN
    RAISE EXCEPTION '%s';
  END IF;
END $$;
)sql";

// Runs after the admin step. Added columns use ADD COLUMN IF NOT EXISTS so reruns pass;
// token_generation is added with default 0, filling the rows that exist then with 0, and only
// afterwards switched to draw from the sequence, so later rows get sequence values.
constexpr std::string_view kRest = R"sql(
CREATE TABLE IF NOT EXISTS starts (
  id serial,
  timestamp timestamp with time zone NOT NULL,
  checksum bytea NOT NULL,
  version text NOT NULL
);
CREATE TABLE IF NOT EXISTS users_log (
  id serial,
  "user" varchar(100) NOT NULL CONSTRAINT users_log_users_name_fk REFERENCES users (name)
    ON UPDATE CASCADE ON DELETE RESTRICT,
  timestamp timestamp with time zone NOT NULL,
  circle_id varchar(100) NOT NULL,
  device_id integer,
  port_id integer,
  action varchar(200) NOT NULL,
  details bytea
);
CREATE UNIQUE INDEX IF NOT EXISTS users_log_id_uindex ON users_log (id);
CREATE INDEX IF NOT EXISTS events_timestamp_index ON events (timestamp DESC);
CREATE TABLE IF NOT EXISTS logs (
  id serial,
  timestamp timestamp with time zone NOT NULL,
  level varchar(10) NOT NULL,
  message text NOT NULL,
  full_message text NOT NULL
);
CREATE INDEX IF NOT EXISTS logs_timestamp_index ON logs (timestamp DESC);
ALTER TABLE users ADD COLUMN IF NOT EXISTS is_hidden boolean NOT NULL DEFAULT false;
-- Session tokens carry the generation they were signed for. Rows that exist
-- before the column keep 0, which the tokens without the claim read as; every
-- later value comes from one sequence, so a user who is deleted and created
-- again never gets back a generation that an old token holds.
CREATE SEQUENCE IF NOT EXISTS users_token_generation_seq;
ALTER TABLE users ADD COLUMN IF NOT EXISTS token_generation bigint NOT NULL DEFAULT 0;
ALTER TABLE users ALTER COLUMN token_generation SET DEFAULT nextval('users_token_generation_seq');
-- The administrator always has the administrators' group, which the script
-- above recreates if it was deleted.
UPDATE users SET group_id = 0 WHERE name = 'admin' AND group_id IS NULL;
-- Alarm state, one row per point that has raised an alarm. A table of its own:
-- the tables above keep their rows and columns. Unset times are null.
CREATE TABLE IF NOT EXISTS alarms (
  circle_id varchar(200) NOT NULL,
  device_id integer NOT NULL,
  port_id integer NOT NULL,
  kind varchar(100) NOT NULL,
  active boolean NOT NULL,
  acknowledged boolean NOT NULL,
  activated_at timestamp with time zone,
  cleared_at timestamp with time zone,
  acknowledged_at timestamp with time zone,
  acknowledged_by varchar(100) NOT NULL DEFAULT '',
  comment text NOT NULL DEFAULT '',
  shelved_until timestamp with time zone,
  shelve_reason text NOT NULL DEFAULT '',
  shelved_by varchar(100) NOT NULL DEFAULT '',
  message text NOT NULL DEFAULT '',
  device_type varchar(100) NOT NULL DEFAULT '',
  device_description text NOT NULL DEFAULT '',
  device_tag varchar(100) NOT NULL DEFAULT '',
  CONSTRAINT alarms_pk PRIMARY KEY (circle_id, device_id, port_id, kind)
);
)sql";

}  // namespace

// An empty digest selects the check that fails when no admin user exists; otherwise the digest
// goes as hex digits into decode(..., 'hex'), and an existing admin row is kept by ON CONFLICT DO
// NOTHING.
std::string CreationScript(const auth::Bytes& admin_digest) {
  std::string script(kTables);
  if (admin_digest.empty()) {
    script += util::Sprintf(kRequireAdmin, kNoAdminPassword);
  } else {
    script += util::Sprintf(kSeedAdmin, util::HexEncode(admin_digest));
  }
  script += kRest;
  return script;
}

}  // namespace velmor::types::model
