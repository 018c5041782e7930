# The minimization that `kestravo -NoEMSI` does with its default settings,
# as a sysop would script it: EMSI detail blocks cut to their "System:" line,
# inner lines of runs of "Calling" and of "Polling" lines dropped.
#
#   LC_ALL=C mawk -f bench/minimize.awk T-MAIL.LOG > NEW.LOG
#
# It reads the log the way the tool does: a line ends at CR LF, CR or a lone
# LF; Ctrl-Z bytes end the text only where nothing but Ctrl-Z bytes follows
# them to the end of the file; a line keeps the line end it had (none for a
# last line without one), and the rules read its first 255 characters while
# it goes out whole. An EMSI block is cut only when its System: line and
# after it its Handshake: line come within the 64 lines after its opening
# line, with no other opening line before that Handshake:. Set nomin=1 (-v nomin=1) to leave Calling runs and EMSI
# blocks alone, noemsi=0 to keep EMSI blocks.
#
# A line is held as its text, SUBSEP and its line end.
# The window of lines: p (written last), c (being decided), n (after it),
# f (read ahead of the shift); each with a flag *v that is 1 when the buffer
# was read at the end of the log and so holds no line. Lines looked at to see
# whether a block closes wait in the queue q (qh its head, qn its length)
# until the window takes them. One record is always fetched ahead (la), and
# one more raw record behind it (pend), to know where the log ends.

# The file's last byte, as a number: whether the last record ended in a
# line end, or may end in the end mark, a record cannot tell.
function last_byte(file,   cmd, last) {
  cmd = "tail -c 1 '" file "' | od -An -tu1"
  last = ""
  cmd | getline last
  close(cmd)
  return last + 0
}

# The next record, cut at LF, into rec and the line end after it into
# receol; 0 at the end of the file.
function nextrec() {
  if (!pending) return 0
  rec = pend
  pending = (getline pend) > 0
  receol = pending || endslf ? "\n" : ""
  return 1
}

# The next line into la; have = 0 at the end of the log. A record holds a
# line for each CR in it, and one more after the last.
function fetch(   i, t, e) {
  for (;;) {
    if (!inrec) {
      if (!nextrec()) { have = 0; return }
      inrec = 1
      r = rec
    }
    i = index(r, "\r")
    if (i > 0) {
      t = substr(r, 1, i - 1)
      r = substr(r, i + 1)
      e = "\r"
      if (r == "") { e = e receol; inrec = 0 }
    } else {
      t = r
      e = receol
      inrec = 0
    }
    if (e == "" && endmark) {
      sub("\032+$", "", t)
      if (t == "") { have = 0; return }  # nothing but the end mark
    }
    break
  }
  la = t SUBSEP e
  have = 1
}

# What the rules read of a line: its first 255 characters.
function text(l,   i) { i = index(l, SUBSEP) - 1; return substr(l, 1, i < 255 ? i : 255) }
function out(l,   i) { i = index(l, SUBSEP); printf "%s%s", substr(l, 1, i - 1), substr(l, i + 1) }

# Reads the next line into rt; returns 1 when the buffer is vacant.
function rd() {
  if (qn > 0) { rt = q[qh]; delete q[qh]; qh++; qn--; return 0 }
  if (!have) { rt = ""; return 1 }
  rt = la
  fetch()
  return 0
}

# The k-th line after n (k >= 1) into at_, read ahead into the queue;
# 0 at the end of the log.
function ahead(k) {
  while (qn < k) {
    if (!have) return 0
    q[qh + qn] = la
    qn++
    fetch()
  }
  at_ = q[qh + k - 1]
  return 1
}

# Whether the block that c opens closes in time.
function closes(   k, t, sys) {
  sys = 0
  for (k = 0; k < 64; k++) {
    if (k == 0) { if (nv) return 0; t = nt } else { if (!ahead(k)) return 0; t = at_ }
    if (at16(0, t, "Remote date/time is")) return 0
    if (sys && at16(0, t, "Handshake:")) return 1
    if (at16(0, t, "System:")) sys = 1
  }
  return 0
}

function at16(v, t, k) { return !v && index(text(t), k) == 16 }
function inside(v, t, k) { return !v && index(text(t), k) > 0 }

BEGIN {
  RS = "\n"
  if (noemsi == "") noemsi = 1
  cut = noemsi && !nomin
  qh = 0; qn = 0
  endmark = ARGV[1] != "" && last_byte(ARGV[1]) == 26
  endslf = ARGV[1] != "" && last_byte(ARGV[1]) == 10
  pending = (getline pend) > 0
  fetch()
  if (!have) exit
  pv = rd(); pt = rt
  out(pt)
  cv = rd(); ct = rt
  nv = rd(); nt = rt
  for (;;) {
    if (cut && at16(cv, ct, "Remote date/time is") && closes()) {
      do { cv = nv; ct = nt; nv = rd(); nt = rt } while (!cv && !at16(cv, ct, "System:"))
      if (!cv) out(ct)
      do { cv = nv; ct = nt; nv = rd(); nt = rt } while (!cv && !at16(cv, ct, "Handshake:"))
      cv = nv; ct = nt; nv = rd(); nt = rt
    }
    drop = (!nomin && at16(pv, pt, "Calling") && at16(cv, ct, "Calling") && at16(nv, nt, "Calling")) ||
           (at16(pv, pt, "Polling") && at16(cv, ct, "Polling") && at16(nv, nt, "Polling"))
    if (!drop && !cv) out(ct)
    fv = rd(); ft = rt
    if (!drop) { pv = cv; pt = ct }
    cv = nv; ct = nt
    nv = fv; nt = ft
    if (!have && qn == 0) break
  }
  drop = (!nomin && inside(pv, pt, "Calling") && inside(cv, ct, "Calling") && inside(nv, nt, "Calling")) ||
         (inside(pv, pt, "Polling") && inside(cv, ct, "Polling") && inside(nv, nt, "Polling"))
  if (!drop && !cv) out(ct)
  if (!nv) out(nt)
}
