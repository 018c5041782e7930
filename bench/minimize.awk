# The minimization that `kestravo -NoEMSI` does with its default settings,
# as a sysop would script it: EMSI detail blocks cut to their "System:" line,
# inner lines of runs of "Calling" and of "Polling" lines dropped.
#
#   LC_ALL=C mawk -f bench/minimize.awk T-MAIL.LOG > NEW.LOG
#
# It reads the log the way the tool does: a line ends at CR or CR LF (a lone
# LF belongs to the line), Ctrl-Z ends the text, a line keeps its first 255
# characters; every line is written with CR LF. Set nomin=1 (-v nomin=1) to
# leave Calling runs and EMSI blocks alone, noemsi=0 to keep EMSI blocks.
#
# The window of lines: p (written last), c (being decided), n (after it),
# f (read ahead of the shift); each with a flag *v that is 1 when the buffer
# was read at the end of the log and so holds no line. One record is always
# fetched ahead (la) to know whether the log is at its end.

function fetch(   r, z) {
  if (stopped) { have = 0; return }
  r = (getline la)
  if (r <= 0) { have = 0; return }
  z = index(la, "\032")
  if (z == 1) { have = 0; stopped = 1; return }
  if (z > 1) { la = substr(la, 1, z - 1); stopped = 1 }
  if (length(la) > 255) la = substr(la, 1, 255)
  have = 1
}

# Reads the next line into rt; returns 1 when the buffer is vacant.
function rd() {
  if (!have) { rt = ""; return 1 }
  rt = la
  fetch()
  return 0
}

function at16(v, t, k) { return !v && index(t, k) == 16 }
function inside(v, t, k) { return !v && index(t, k) > 0 }

BEGIN {
  RS = "\r\n?"
  ORS = "\r\n"
  if (noemsi == "") noemsi = 1
  cut = noemsi && !nomin
  fetch()
  if (!have) exit
  pv = rd(); pt = rt
  print pt
  cv = rd(); ct = rt
  nv = rd(); nt = rt
  for (;;) {
    if (cut && at16(cv, ct, "Remote date/time is")) {
      do { cv = nv; ct = nt; nv = rd(); nt = rt } while (!cv && !at16(cv, ct, "System:"))
      if (!cv) print ct
      do { cv = nv; ct = nt; nv = rd(); nt = rt } while (!cv && !at16(cv, ct, "Handshake:"))
      cv = nv; ct = nt; nv = rd(); nt = rt
    }
    drop = (!nomin && at16(pv, pt, "Calling") && at16(cv, ct, "Calling") && at16(nv, nt, "Calling")) ||
           (at16(pv, pt, "Polling") && at16(cv, ct, "Polling") && at16(nv, nt, "Polling"))
    if (!drop && !cv) print ct
    fv = rd(); ft = rt
    if (!drop) { pv = cv; pt = ct }
    cv = nv; ct = nt
    nv = fv; nt = ft
    if (!have) break
  }
  drop = (!nomin && inside(pv, pt, "Calling") && inside(cv, ct, "Calling") && inside(nv, nt, "Calling")) ||
         (inside(pv, pt, "Polling") && inside(cv, ct, "Polling") && inside(nv, nt, "Polling"))
  if (!drop && !cv) print ct
  if (!nv) print nt
}
