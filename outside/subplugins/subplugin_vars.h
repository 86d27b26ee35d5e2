// The parameter descriptions of the stand-in sub-plug-ins, as they hand them to castplug.
#pragma once

namespace subplugin {

// Three XML process descriptions as raw string literals, two complete ones and a bare one that
// carries no title. In a complete one the parts meet by id: a var names its scale, the settings
// entry instantiates the object, and the workspace edits its vars. A showvar path joins the
// settings id and a var id, so renaming either means changing the path too. Each literal opens
// directly with the XML declaration, because XML allows nothing before it, not even a line break.
inline constexpr const char* kKantarVars = R"(<?xml version="1.0"?>
<process title="Kantar">
  <defines><define id="MAX_STREAMS" value="6"/></defines>
  <scales>
    <scale mode="float" id="marker_level" unit="dB" min="-60" max="-20" precision="1"/>
    <scale mode="string" id="wm_id"/>
  </scales>
  <objects>
    <object id="kantar">
      <preset>
        <var id="on" scale="onoff" title="On">Watermark marker on</var>
        <var id="level" scale="marker_level" title="Marker level"/>
        <var id="station" scale="wm_id" title="Station identifier"/>
        <var id="password" scale="password" title="Licence password"/>
      </preset>
      <vu><var id="active" scale="onoff"/></vu>
      <workspace id="processkantar" flavor="workspace" title="Watermark">
        <config><row><onoff var="on"/><edit var="level" showvar="/settings.kantar.on"/></row></config>
      </workspace>
    </object>
  </objects>
  <settings>
    <object id="kantar" object="kantar" title="Watermark"/>
  </settings>
</process>
)";

// Same layout as the description above, with its own gain scale of -24 to 0 dB. The scales onoff,
// text and password are used here without being declared in the scales block, which holds
// ipsos_gain alone.
inline constexpr const char* kIpsosVars = R"(<?xml version="1.0"?>
<process title="Ipsos">
  <defines><define id="MAX_STREAMS" value="6"/></defines>
  <scales><scale mode="float" id="ipsos_gain" unit="dB" min="-24" max="0" precision="1"/></scales>
  <objects>
    <object id="ipsos">
      <preset>
        <var id="on" scale="onoff" title="On">Encoding on</var>
        <var id="gain" scale="ipsos_gain" title="Gain"/>
        <var id="station" scale="text" title="Station code"/>
        <var id="password" scale="password" title="Password"/>
      </preset>
      <vu><var id="active" scale="onoff"/></vu>
      <workspace id="processipsos" flavor="workspace" title="Ipsos">
        <config><row><onoff var="on"/><edit var="gain" showvar="/settings.ipsos.on"/></row></config>
      </workspace>
    </object>
  </objects>
  <settings>
    <object id="ipsos" object="ipsos" title="Ipsos"/>
  </settings>
</process>
)";

// Refused by castplug's schema: a process without a title.
inline constexpr const char* kBadVars = R"(<?xml version="1.0"?><process/>)";

}  // namespace subplugin
