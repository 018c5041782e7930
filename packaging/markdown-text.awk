# Turns one of the documents of docs/ into plain text for the Windows zip,
# to be read in Notepad or with `more`: headings underlined, code indented,
# no bold marks (backticks stay: they set off a name or a message from the
# words around it), and each paragraph and list item wrapped
# anew at `width` columns (links grow or shrink as they are turned into
# names). A link to a document the zip holds names the zip's text of it
# (`zip`: the documents' names in docs/, blank-separated; the README is
# always there as README.txt); a link to any other file names it as a file
# of the source tree, so that no text of the zip points at a file it lacks.
#   awk -v zip="windows.md recovery.md" -v width=78 -f markdown-text.awk DOC

BEGIN {
  if (width == "") width = 78
  n = split(zip, names, " ")
  for (i = 1; i <= n; i++) inzip[names[i]] = 1
}

# The zip's name for a link's target, given as written in a document of
# docs/; "" for a file the zip does not hold.
function zipname(target, file) {
  file = target
  sub(/#.*/, "", file)
  if (file == "../README.md") return "README.txt"
  if (file in inzip) { sub(/\.md$/, ".txt", file); return file }
  return ""
}

function treename(target, file) {
  file = target
  sub(/#.*/, "", file)
  if (file ~ /^\.\.\//) return substr(file, 4)
  return "docs/" file
}

function plain(s, out, link, text, target, name, close_at) {
  out = ""
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(s, RSTART, RLENGTH)
    close_at = index(link, "](")
    text = substr(link, 2, close_at - 2)
    target = substr(link, close_at + 2, length(link) - close_at - 2)
    name = zipname(target)
    if (name != "") {
      # "[README](...)" and "[recovery.md](recovery.md)" become the name.
      if (text == "README" || text ~ /\.md$/) text = name
      else text = text " (" name ")"
    } else if (text ~ /\.md$/) {
      text = treename(target) " in the source tree"
    } else {
      text = text " (" treename(target) " in the source tree)"
    }
    out = out substr(s, 1, RSTART - 1) text
    s = substr(s, RSTART + RLENGTH)
  }
  s = out s
  gsub(/\*\*/, "", s)
  return s
}

# Writes the paragraph gathered so far, wrapped: its first line starts with
# `lead` (the indent, and a list item's mark), the others with `hang`.
function flush(words, nw, i, line, prefix) {
  if (para == "") return
  nw = split(plain(para), words, " ")
  line = ""
  prefix = lead
  for (i = 1; i <= nw; i++) {
    if (line != "" && length(prefix line " " words[i]) > width) {
      print prefix line
      prefix = hang
      line = ""
    }
    line = line == "" ? words[i] : line " " words[i]
  }
  if (line != "") print prefix line
  para = ""
}

function rule(ch, len, s) {
  s = ""
  while (length(s) < len) s = s ch
  return s
}

{ sub(/\r$/, "") }

/^ *```/ {
  flush()
  code = !code
  if (code) {
    match($0, /^ */)
    fence = RLENGTH
    pad = rule(" ", fence + 4)
  }
  next
}

code {
  # Kept as it is, indented four more than the text it stands in.
  print pad substr($0, fence + 1)
  next
}

/^#+ / {
  flush()
  match($0, /^#+ /)
  level = RLENGTH - 1
  title = plain(substr($0, RLENGTH + 1))
  print title
  print rule(level == 1 ? "=" : "-", length(title))
  next
}

/^ *$/ {
  flush()
  print ""
  next
}

{
  if (para != "" && $0 !~ /^ *([-*]|[0-9]+\.) /) {
    para = para " " $0
    next
  }
  flush()
  match($0, /^ */)
  indent = substr($0, 1, RLENGTH)
  rest = substr($0, RLENGTH + 1)
  lead = indent
  hang = indent
  if (match(rest, /^([-*]|[0-9]+\.) +/)) {
    lead = indent substr(rest, 1, RLENGTH)
    hang = indent rule(" ", RLENGTH)
    rest = substr(rest, RLENGTH + 1)
  }
  para = rest
}

END { flush() }
