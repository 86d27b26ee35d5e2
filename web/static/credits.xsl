<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/credits">
    <html><head><title>Credits</title>
      <style>body{font-family:sans-serif;font-size:13px} td,th{padding:2px 10px;text-align:left}</style></head>
    <body><h3>Libraries used by this page</h3>
      <table><tr><th>Library</th><th>Version</th><th>Licence</th><th>Home</th></tr>
        <xsl:for-each select="library">
          <tr><td><xsl:value-of select="@name"/></td><td><xsl:value-of select="@version"/></td>
            <td><xsl:value-of select="@license"/></td><td><xsl:value-of select="@url"/></td></tr>
        </xsl:for-each>
      </table></body></html>
  </xsl:template>
</xsl:stylesheet>
