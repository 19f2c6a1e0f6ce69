-- Schema of the backend's SQLite database, as ordered steps. The server applies, in one
-- transaction each, every step whose number is above schema_version. Never edit a step that
-- has shipped: add the next one. Each step begins with its marker line.

-- migration 1
CREATE TABLE users (
  id            INTEGER PRIMARY KEY,
  email         TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at    INTEGER NOT NULL,
  verified      INTEGER NOT NULL DEFAULT 0,
  disabled      INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE codes (
  user_id   INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose   TEXT NOT NULL,
  hash      TEXT NOT NULL,
  new_email TEXT NOT NULL DEFAULT '',
  expires   INTEGER NOT NULL,
  tries     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, purpose)
);
CREATE TABLE sessions (
  id              INTEGER PRIMARY KEY,
  user_id         INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash      TEXT NOT NULL UNIQUE,
  computer        TEXT NOT NULL DEFAULT '',
  agent           TEXT NOT NULL DEFAULT '',
  app             INTEGER NOT NULL DEFAULT 0,
  ip              TEXT NOT NULL DEFAULT '',
  created_at      INTEGER NOT NULL,
  last_seen       INTEGER NOT NULL,
  revoked_at      INTEGER NOT NULL DEFAULT 0,
  revoked_code    TEXT NOT NULL DEFAULT '',
  revoked_message TEXT NOT NULL DEFAULT ''
);
CREATE INDEX sessions_user ON sessions(user_id, revoked_at);
CREATE TABLE activity (
  session_id INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  game       TEXT NOT NULL DEFAULT '',
  game_name  TEXT NOT NULL DEFAULT '',
  running    INTEGER NOT NULL DEFAULT 0,
  apps       TEXT NOT NULL DEFAULT '[]',
  at         INTEGER NOT NULL
);

-- migration 2
-- A registration's code carries the password that registration chose, and several may wait
-- side by side: the code from the owner's own letter confirms the owner's password, whatever
-- a stranger registered for the same address in between.
CREATE TABLE codes_v2 (
  user_id       INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose       TEXT NOT NULL,
  hash          TEXT NOT NULL,
  new_email     TEXT NOT NULL DEFAULT '',
  expires       INTEGER NOT NULL,
  tries         INTEGER NOT NULL DEFAULT 0,
  password_hash TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (user_id, purpose, hash)
);
INSERT INTO codes_v2 (user_id, purpose, hash, new_email, expires, tries)
  SELECT user_id, purpose, hash, new_email, expires, tries FROM codes;
DROP TABLE codes;
ALTER TABLE codes_v2 RENAME TO codes;
