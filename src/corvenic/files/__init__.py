"""The command line's files and descriptors: bounded reads, and writes that
happen only once the work has succeeded, the way a careful editor saves a
file. One module for each job:

- reading: key files, passphrase files and inputs, read within bounds;
- raw: writing on a descriptor, and the errors it gives;
- paths: where a name leads (identities, links, /proc), temporary names;
- spool: a batch's output, held until every line has passed;
- in_place: writing a regular file in place so that a failure undoes it;
- descriptors: standard output and our other descriptors;
- output: where -o (or standard output) writes, one type for each kind of
  target, decided before the work;
- pair: a key pair's two files, written both or neither.
"""
