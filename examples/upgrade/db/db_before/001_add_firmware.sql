-- runs before the files are replaced
ALTER TABLE device ADD COLUMN firmware VARCHAR(32);
