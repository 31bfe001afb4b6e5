# Formats 1,000,000 timestamps as ISO-8601 text and parses each back (datetime's strftime
# and fromisoformat, in UTC); prints the sum of the parsed timestamps and the last text.
from datetime import datetime, timezone

utc = timezone.utc
total = 0
text = ""
for i in range(1000000):
    text = datetime.fromtimestamp(1000000000 + i * 7919, utc).strftime("%Y-%m-%dT%H:%M:%S")
    total += datetime.fromisoformat(text).replace(tzinfo=utc).timestamp()
print(int(total))
print(text)
