-- Of a stream's heads at one size, reads give the one stored first: the time a head names is its
-- signer's word, so a head another key signs later, whatever time it states, never hides the one
-- stored before it. The rank counts the heads stored at the size; rows stored before have none
-- and come first, among themselves in the order they were read before.
ALTER TABLE federation_stream_sth ADD COLUMN arrival_rank INTEGER;
